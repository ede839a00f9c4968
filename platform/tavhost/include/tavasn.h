// tavasn.h -- ASN.1 objects of the toolkit: names, certificates, revocation
// lists and the containers that hand them out.
//
// Objects are decoded from DER with TAVASNUtility::setDEREncoding and keep
// the bytes they were decoded from.
#ifndef TAV_ASN_H
#define TAV_ASN_H

#include <cstddef>
#include <vector>

#include "tavbuffer.h"
#include "tavexport.h"
#include "tavstring.h"

// How an object protects its contents; 0 is the only kind this toolkit has.
enum TAVASNSecurityType { TAV_ASN_SECURITY_DEFAULT = 0 };

// Whether a container deletes the objects it holds.
enum TAVOwnership { TAV_NOT_OWNING = 0, TAV_OWNING = 1 };

// Text forms of names; 5 is RFC 2253 text in UTF-8, the only one offered.
enum TAVASNStrRepType { TAV_STRREP_RFC2253_UTF8 = 5 };

class TAV_EXPORT TAVASNObject {
public:
    explicit TAVASNObject(TAVASNSecurityType type = TAV_ASN_SECURITY_DEFAULT) : m_securityType(type) {}
    TAVASNObject(const TAVASNObject&) = delete;
    TAVASNObject& operator=(const TAVASNObject&) = delete;
    virtual ~TAVASNObject();

    // Decodes `length` bytes of DER into this object, replacing what it
    // held. Throws TAVException with TAV_ERR_DER when the bytes are not one
    // complete encoding of the object; the object is then unchanged.
    virtual void decodeDER(const unsigned char* bytes, std::size_t length) = 0;

    // The bytes the object was decoded from (empty before decoding).
    const TAVBuffer& getDEREncoding() const { return m_der; }
    TAVASNSecurityType getSecurityType() const { return m_securityType; }

protected:
    TAVBuffer m_der;

private:
    TAVASNSecurityType m_securityType;
};

// A distinguished name (X.501 Name), held as its DER encoding.
class TAV_EXPORT TAVASNx500Name {
public:
    TAVASNx500Name() = default;
    // Parses RFC 2253 text ("CN=Alice,O=Example,C=DE": the last RDN of the
    // encoding first, "+" joining the values of one RDN, "\" escapes and
    // "#" hex values). Throws TAVException with TAV_ERR_NAME on bad text.
    static TAVASNx500Name fromRFC2253(const TAVString& text);
    // Decodes the DER encoding of a Name; throws TAV_ERR_DER on bad bytes.
    static TAVASNx500Name fromDER(const unsigned char* bytes, std::size_t length);

    const TAVBuffer& getDEREncoding() const { return m_der; }

private:
    TAVBuffer m_der;
};

class TAV_EXPORT TAVASNx509Certificate : public TAVASNObject {
public:
    explicit TAVASNx509Certificate(TAVASNSecurityType type);
    ~TAVASNx509Certificate() override;
    void decodeDER(const unsigned char* bytes, std::size_t length) override;
    // The subject and issuer of a decoded certificate; throw TAV_ERR_DER
    // before decoding.
    TAVASNx500Name getSubject() const;
    TAVASNx500Name getIssuer() const;
};

// An X.509 certificate revocation list (a CRL or an ARL).
class TAV_EXPORT TAVASNCertificateList : public TAVASNObject {
public:
    explicit TAVASNCertificateList(TAVASNSecurityType type);
    ~TAVASNCertificateList() override;
    void decodeDER(const unsigned char* bytes, std::size_t length) override;
    TAVASNx500Name getIssuer() const;
};

// An ordered list of objects. An owning container deletes its objects
// when it is destroyed.
class TAV_EXPORT TAVASNObjectContainer {
public:
    explicit TAVASNObjectContainer(TAVOwnership ownership);
    TAVASNObjectContainer(const TAVASNObjectContainer&) = delete;
    TAVASNObjectContainer& operator=(const TAVASNObjectContainer&) = delete;
    virtual ~TAVASNObjectContainer();

    // Appends `object`. An owning container takes it over, also when the
    // append fails: the object is then deleted and the exception passes on.
    void push_back(TAVASNObject* object);
    std::size_t size() const { return m_objects.size(); }
    TAVASNObject* operator[](std::size_t index) const { return m_objects[index]; }

private:
    TAVOwnership m_ownership;
    std::vector<TAVASNObject*> m_objects;
};

class TAV_EXPORT TAVASNCertificateContainer : public TAVASNObjectContainer {
public:
    explicit TAVASNCertificateContainer(TAVOwnership ownership) : TAVASNObjectContainer(ownership) {}
    ~TAVASNCertificateContainer() override;
};

class TAV_EXPORT TAVASNCRLContainer : public TAVASNObjectContainer {
public:
    explicit TAVASNCRLContainer(TAVOwnership ownership) : TAVASNObjectContainer(ownership) {}
    ~TAVASNCRLContainer() override;
};

class TAV_EXPORT TAVASNUtility {
public:
    // Decodes `der` into `object` (see TAVASNObject::decodeDER).
    static void setDEREncoding(const TAVASNCBuffer& der, TAVASNObject& object);
    // Renders `name` as RFC 2253 text in UTF-8: the last RDN first, or, with
    // `reverse` true, in encoding order. Only TAV_STRREP_RFC2253_UTF8 is
    // offered; other types throw TAV_ERR_ARGUMENT. An empty name gives "".
    static TAVString getRFC2253String(const TAVASNx500Name& name, bool reverse, TAVASNStrRepType type);
};

#endif
