// The LDAP directory manager.
#include "ldapdirmanager.h"

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldapclient.h"
#include "ldapsearch.h"
#include "ldaptrace.h"
#include "tavutility.h"

namespace {

// Thrown by the entry points that need the client when there is none, before anything is sent to a
// server.
constexpr int kNoConnectionCode = 576002;
// Only an exception with this code can lead withOneRetry to a second attempt or to the entries of
// a cut search; one with another code goes straight to the error mode.
constexpr int kSearchCode = 576004;

// Result codes after which one retry with a new session is worth it.
constexpr int kServerDown = 81;
constexpr int kConnectError = 91;
// Error mode 1 keeps this result to itself: a missing entry then counts as an empty answer, not as
// a failure.
constexpr int kNoSuchObject = 32;
constexpr int kSizeLimitExceeded = 4;

// The name lists carry no count. A closing nullptr ends them, and countNames, presenceFilter and
// the collecting loops would run past the array without it.
const char* const kCACertificateNames[] = {"cACertificate", nullptr};
const char* const kUserCertificateNames[] = {"userCertificate", nullptr};
// The order here is the order of the lists in the result. Both spellings are needed because
// collectValues compares whole names: "certificateRevocationList" does not match the name with
// ";binary".
const char* const kCRLNames[] = {"certificateRevocationList;binary", "certificateRevocationList", nullptr};
// The CRL names follow the ARL names, so getARLs also delivers what an entry stores under its CRL
// attribute, behind the values of the ARL attribute.
const char* const kARLNames[] = {"authorityRevocationList;binary", "authorityRevocationList",
                                 "certificateRevocationList;binary", "certificateRevocationList", nullptr};

// The transfer option servers add to the names of certificate values.
constexpr char kBinaryOption[] = ";binary";

std::size_t countNames(const char* const* names) {
    std::size_t n = 0;
    while (names[n] != nullptr) {
        ++n;
    }
    return n;
}

// "(name=*)" for one name, "(|(a=*)(b=*)...)" for several.
std::string presenceFilter(const char* const* names) {
    // For kCRLNames this gives
    // "(|(certificateRevocationList;binary=*)(certificateRevocationList=*))". The "or" lets an
    // entry match that has just one of the names.
    std::string filter;
    for (const char* const* name = names; *name != nullptr; ++name) {
        filter += "(";
        filter += *name;
        filter += "=*)";
    }
    if (countNames(names) > 1) {
        filter = "(|" + filter + ")";
    }
    return filter;
}

// Two names are equal when neither sorts before the other. Using the map's own ordering keeps this
// test in step with its keys, so ASCII case makes no difference.
bool sameName(const std::string& a, const std::string& b) {
    return !LDAPNameLess{}(a, b) && !LDAPNameLess{}(b, a);
}

bool endsWithBinaryOption(const std::string& name) {
    // sizeof counts the closing zero byte too, so n is 7 for ";binary". The size test must come
    // first, or the subtraction in substr would wrap around for a shorter name.
    const std::size_t n = sizeof kBinaryOption - 1;
    return name.size() >= n && sameName(name.substr(name.size() - n), kBinaryOption);
}

// Appends a new object of `Object` for every value stored under `name` in
// `entry` that decodes to one.
template <typename Object, typename Container, typename Decode>
void collectValues(const LDAPAttrMap& entry, const std::string& name, Container& container, Decode decode) {
    // Equal names are neighbours in the map's order, so the walk can stop at the first different
    // name.
    for (auto it = entry.find(name.c_str()); it != entry.end() && sameName(name, it->first); ++it) {
        // The unique_ptr holds the object until the container takes it. It frees the object when
        // decode returns false for a skipped text, and also when decode throws.
        auto object = std::make_unique<Object>(TAV_ASN_SECURITY_DEFAULT);
        if (decode(it->second, *object)) {
            container.push_back(object.release());
        }
    }
}

}  // namespace

LDAPDIRManager::LDAPDIRManager(const TAVDIRConnectInfo::LDAP& info) : connectInfo(info.clone()) {
    createClient();
}

LDAPDIRManager::LDAPDIRManager(const LDAPDIRManager& other)
    : TAVDIRManager(other), connectInfo(other.connectInfo->clone()) {
    createClient();
}

LDAPDIRManager::~LDAPDIRManager() {
    // The client goes before the connect info it was created from. The members are declared in the
    // order that gives the same result, so keep that if these resets are dropped.
    client.reset();
    connectInfo.reset();
}

void LDAPDIRManager::createClient() {
    // A version field of 1 selects protocol version 3; every other value selects version 2.
    const int protocolVersion = connectInfo->version == 1 ? 3 : 2;
    client = std::make_unique<LDAPClient>(connectInfo->host, connectInfo->driverPath, connectInfo->port,
                                          protocolVersion);
}

void LDAPDIRManager::loginClient() {
    // With an empty userDN both arguments are null and a configured password is not used.
    if (connectInfo->userDN.length() != 0) {
        client->login(connectInfo->userDN, connectInfo->password.get());
    } else {
        client->login(nullptr, nullptr);
    }
}

TAVDIRManager* LDAPDIRManager::duplicate() const {
    LDAP_TRACE_SCOPE("duplicate");
    return new LDAPDIRManager(*this);
}

int LDAPDIRManager::validateConnection() {
    LDAP_TRACE_SCOPE("validateConnection");
    // Returns 1 or throws. The login runs outside withOneRetry, so its exception reaches the
    // caller whatever the error mode is, and there is no second attempt.
    if (!client) {
        throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, "Unable to login to LDAP Server");
    }
    // An open session proves nothing about the server now: it is closed,
    // and a new bind must succeed.
    if (client->hasSession()) {
        client->logout(1);
    }
    loginClient();
    // The test session is not kept: the next search finds none and logs in itself.
    client->logout(1);
    return 1;
}

TAVASNCertificateContainer* LDAPDIRManager::getCertificateContainer(const TAVASNx500Name& name,
                                                                    const char* attribute, int scope) {
    if (!client) {
        throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, "Unable to login to LDAP Server");
    }
    // The caller receives the container through release() at the end. Until then the unique_ptr
    // frees it, with the certificates already collected, if the search or a decoding throws. It is
    // returned empty, not as null, when nothing was found.
    auto container = std::make_unique<TAVASNCertificateContainer>(TAV_OWNING);
    const TAVString dn = TAVASNUtility::getRFC2253String(name, false, TAV_STRREP_RFC2253_UTF8);
    const char* const names[] = {attribute, nullptr};
    getCertificates(dn.c_str(), names, *container, scope);
    return container.release();
}

TAVASNCertificateContainer* LDAPDIRManager::getCACertificates(const TAVASNx500Name& name) {
    LDAP_TRACE_SCOPE("getCACertificates");
    // Base scope reads the named entry alone.
    return getCertificateContainer(name, kCACertificateNames[0], ldapapi::kScopeBase);
}

TAVASNCertificateContainer* LDAPDIRManager::getUserCertificates(const TAVASNx500Name& name) {
    LDAP_TRACE_SCOPE("getUserCertificates");
    // Subtree scope also finds certificates in entries below the named one, so the result can
    // belong to several entries.
    return getCertificateContainer(name, kUserCertificateNames[0], ldapapi::kScopeSubtree);
}

void LDAPDIRManager::getCertificates(const char* dn, const char* const* names, TAVASNCertificateContainer& container,
                                     int scope) {
    LDAP_TRACE_SCOPE("getCertificates");
    // Zero means no entries, or a failure the error mode keeps quiet. Either way the method must
    // stop here, because the LDAPSearchResults constructor throws when there are no entries.
    if (searchWithRetry(dn, names, scope) == 0) {
        return;
    }
    LDAPSearchResults results(*client);

    // Certificates are requested by their plain names, but servers return
    // them with the ";binary" transfer option ("cACertificate;binary").
    // Both spellings are collected, the plain one first.
    std::vector<std::string> collected{names[0]};
    // The test keeps a requested "x;binary" from becoming "x;binary;binary".
    if (!endsWithBinaryOption(collected.front())) {
        collected.push_back(collected.front() + kBinaryOption);
    }
    // Results are grouped by entry, and by spelling within an entry. getRevocationLists groups by
    // name across all entries instead.
    for (LDAPAttrMap* entry = results.next(); entry != nullptr; entry = results.next()) {
        for (const std::string& name : collected) {
            collectValues<TAVASNx509Certificate>(*entry, name, container, decodeValue);
        }
    }
}

TAVASNCRLContainer* LDAPDIRManager::getRevocationListContainer(const TAVASNx500Name& name, const char* const* names) {
    if (!client) {
        throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, "Unable to login to LDAP Server");
    }
    // Ownership is as in getCertificateContainer: freed on an exception, otherwise handed to the
    // caller, possibly empty.
    auto container = std::make_unique<TAVASNCRLContainer>(TAV_OWNING);
    const TAVString dn = TAVASNUtility::getRFC2253String(name, false, TAV_STRREP_RFC2253_UTF8);
    getRevocationLists(dn.c_str(), names, *container);
    return container.release();
}

TAVASNCRLContainer* LDAPDIRManager::getCRLs(const TAVASNx500Name& name) {
    LDAP_TRACE_SCOPE("getCRLs");
    return getRevocationListContainer(name, kCRLNames);
}

TAVASNCRLContainer* LDAPDIRManager::getARLs(const TAVASNx500Name& name) {
    LDAP_TRACE_SCOPE("getARLs");
    return getRevocationListContainer(name, kARLNames);
}

void LDAPDIRManager::getRevocationLists(const char* dn, const char* const* names, TAVASNCRLContainer& container) {
    if (searchWithRetry(dn, names, ldapapi::kScopeBase) == 0) {
        return;
    }
    LDAPSearchResults results(*client);
    // next() passes over the entries once, but the loop below needs them once per name, so their
    // pointers are gathered first. They belong to `results` and are valid as long as it lives.
    std::vector<LDAPAttrMap*> entries;
    for (LDAPAttrMap* entry = results.next(); entry != nullptr; entry = results.next()) {
        entries.push_back(entry);
    }
    // All values of the first name, then all of the second, and so on.
    for (const char* const* name = names; *name != nullptr; ++name) {
        for (LDAPAttrMap* entry : entries) {
            collectValues<TAVASNCertificateList>(*entry, *name, container, decodeValue);
        }
    }
}

TAVASNCRLContainer* LDAPDIRManager::getViaURI(const TAVString& uri) {
    LDAP_TRACE_SCOPE("getViaURI");
    if (!client) {
        throw TAVDIRException(__FILE__, __LINE__, kNoConnectionCode, "No LDAP client available");
    }
    auto container = std::make_unique<TAVASNCRLContainer>(TAV_OWNING);
    // As with the searches by name, zero has to be caught before LDAPSearchResults is built.
    if (searchViaURI(uri, 0) == 0) {
        return container.release();
    }
    LDAPSearchResults results(*client);
    for (LDAPAttrMap* entry = results.next(); entry != nullptr; entry = results.next()) {
        // No list of names exists here, so the values of every attribute are tried. Text without
        // the ASN mark is skipped by decodeValue; a value it cannot decode makes it throw, which
        // ends the whole call.
        for (const auto& [name, value] : *entry) {
            auto list = std::make_unique<TAVASNCertificateList>(TAV_ASN_SECURITY_DEFAULT);
            if (decodeValue(value, *list)) {
                container->push_back(list.release());
            }
        }
    }
    return container.release();
}

bool LDAPDIRManager::decodeValue(const TAVBuffer& value, TAVASNObject& object) {
    // Text is stored with an added zero byte, so the last byte is left out of the printable test.
    // A DER value starting 30 82 fails that test at 82 and is taken as binary. The test for a
    // length of at most 1 also keeps length - 1 from wrapping at zero.
    const unsigned char* bytes = value.getValue();
    const std::size_t length = value.getLength();
    if (length <= 1 || ldapIsPrintable(bytes, length - 1)) {
        // A text: either "{ASN}" and the hex digits of the DER encoding, or
        // something else, which is skipped.
        if (length < 5 || (std::memcmp(bytes, "{ASN}", 5) != 0 && std::memcmp(bytes, "{Asn}", 5) != 0)) {
            return false;
        }
        const char* hex = reinterpret_cast<const char*>(bytes) + 5;
        // The digits end at the zero byte or at the end of the value, whichever comes first.
        // "{ASN}3003" is stored in 10 bytes: strnlen may look at 5 and finds 4 digits, which
        // become the bytes 30 03.
        const TAVBuffer der = TAVUtility::hexStringToBinary(TAVString(hex, strnlen(hex, length - 5)));
        TAVASNUtility::setDEREncoding(der.get(), object);
        return true;
    }
    TAVASNUtility::setDEREncoding(value.get(), object);
    return true;
}

int LDAPDIRManager::searchWithRetry(const char* dn, const char* const* names, int scope) {
    const std::string filter = presenceFilter(names);
    std::vector<char*> attributes;
    for (const char* const* name = names; *name != nullptr; ++name) {
        attributes.push_back(const_cast<char*>(*name));
    }
    // The driver gets no count of the attributes and relies on this null.
    attributes.push_back(nullptr);

    return withOneRetry("ldap_search()", false, true, [&] {
        // The login belongs to the attempt, so the second round, which starts after logout(0),
        // opens a new session first. A TAVDIRException from the login ends in the same handler as
        // one from the search.
        if (!client->hasSession()) {
            loginClient();
        }
        return client->search(dn, scope, filter.c_str(), attributes.data(), 0);
    });
}

int LDAPDIRManager::searchViaURI(const TAVString& uri, int attrsonly) {
    // A URL naming no server goes to the configured one, logged in with the
    // configured identity; one naming a server gets a session of its own
    // in the client.
    const bool ownSession = client->searchesOwnSession(uri);
    return withOneRetry("ldap_url_search_st()", true, ownSession, [&] {
        // The configured login is needed only if the URL names no server.
        if (ownSession && !client->hasSession()) {
            loginClient();
        }
        return client->searchByURI(TAVString(uri), attrsonly);
    });
}

template <typename Attempt>
int LDAPDIRManager::withOneRetry(const char* call, bool traceFailure, bool dropSession, Attempt attempt) {
    // With code 81 in both rounds, the first drops the session and repeats, and the second falls
    // through to the error mode.
    bool retried = false;
    for (;;) {  // at most two rounds: one retry
        try {
            return attempt();
        } catch (const TAVDIRException& exception) {
            const int code = client->getErrno();
            if (exception.getError() == kSearchCode && !retried && (code == kServerDown || code == kConnectError)) {
                LDAP_TRACE_ERROR("Error(" << code << ") from " << call << "." << "  " << client->errorString(0)
                                          << "  Retrying.");
                // The session is given up without an unbind request on its
                // broken connection, and everything it held is released. A
                // search through a session of its own opens a new one anyway.
                if (dropSession) {
                    client->logout(0);
                }
                retried = true;
                continue;
            }
            if (traceFailure) {
                LDAP_TRACE_ERROR("Error(" << code << ") from " << call << "." << "  " << client->errorString(0));
            }
            // An exception leaves here only if the error mode asks for it. Otherwise the failure
            // turns into a count, and callers read 0 as "nothing found".
            if (reportError(exception)) {
                throw TAVDIRException(exception);
            }
            // A search the server cut at its size limit still delivered
            // entries: with no failure to report, the caller gets those
            // rather than nothing.
            if (exception.getError() == kSearchCode && code == kSizeLimitExceeded) {
                // The count can be negative on an error. It is returned as 0 then, since callers
                // test only for 0 and would go on to build LDAPSearchResults, which throws.
                const int received = client->countEntries();
                LDAP_TRACE_ERROR("Warning: " << call << " ended at the server's size limit; " << received
                                             << " entries received are delivered.");
                return received > 0 ? received : 0;
            }
            return 0;
        }
    }
}

bool LDAPDIRManager::reportError(const TAVDIRException& /*exception*/) const {
    // Mode 0 reports every failure, mode 1 all but code 32, other modes none. A search cut at the
    // size limit (code 4) is therefore an exception in modes 0 and 1, and its entries are
    // delivered only in the others.
    switch (connectInfo->errorMode) {
    case 0:
        return true;
    case 1:
        return client->getErrno() != kNoSuchObject;
    default:
        return false;
    }
}

int LDAPDIRManager::isKindOf(const TAVString& className) const {
    if (className == TAVString("LDAPDIRManager")) {
        return 1;
    }
    // Names of base classes are answered further up the chain.
    return TAVDIRManager::isKindOf(className);
}

TAVString LDAPDIRManager::getClassName() const {
    return "LDAPDIRManager";
}
