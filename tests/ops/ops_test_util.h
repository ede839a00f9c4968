// Helpers shared by the operation tests: owning handles, entries as maps,
// modification lists built from initialiser lists, and bound sessions.
#ifndef QUV_TESTS_OPS_TEST_UTIL_H
#define QUV_TESTS_OPS_TEST_UTIL_H

#include <ldap.h>

#include <libldap/internal.h>

#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace ops_test {

struct SessionCloser {
    void operator()(LDAP *ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, SessionCloser>;

// ldap_msgfree releases the whole chain, so entries obtained from a Result by ldap_first_entry or
// ldap_next_entry must not be used after it is gone.
struct MessageFreer {
    void operator()(LDAPMessage *lm) const { ldap_msgfree(lm); }
};
using Result = std::unique_ptr<LDAPMessage, MessageFreer>;

struct ControlsFreer {
    void operator()(LDAPControl **ctrls) const { ldap_controls_free(ctrls); }
};
using Controls = std::unique_ptr<LDAPControl *, ControlsFreer>;

struct ControlFreer {
    void operator()(LDAPControl *ctrl) const { ldap_control_free(ctrl); }
};
using Control = std::unique_ptr<LDAPControl, ControlFreer>;

inline Session open_v3(const std::string &host, int port = 0)
{
    LDAP *ld = ldap_init(host.c_str(), port);
    if (ld != nullptr) {
        int version = LDAP_VERSION3;
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    }
    return Session(ld);
}

// A version-3 session bound with a simple bind; null when the bind fails.
inline Session bound(const std::string &host, const std::string &dn, const std::string &password)
{
    Session ld = open_v3(host);
    if (ld == nullptr || ldap_simple_bind_s(ld.get(), dn.c_str(), password.c_str()) != LDAP_SUCCESS)
        return nullptr;
    return ld;
}

inline std::string dn_of(LDAP *ld, LDAPMessage *entry)
{
    char *dn = ldap_get_dn(ld, entry);
    std::string text = dn != nullptr ? dn : "(null)";
    ldap_memfree(dn);
    return text;
}

// The DNs of the entries of a chain, in order.
inline std::vector<std::string> entry_dns(LDAP *ld, LDAPMessage *res)
{
    std::vector<std::string> dns;
    for (LDAPMessage *e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e))
        dns.push_back(dn_of(ld, e));
    return dns;
}

inline std::vector<std::string> values_of(LDAP *ld, LDAPMessage *entry, const char *attribute)
{
    // The values are copied by length, so binary values with NUL bytes survive. A missing
    // attribute gives a null list, which skips the loop and yields an empty vector.
    std::vector<std::string> values;
    struct berval **list = ldap_get_values_len(ld, entry, attribute);
    for (int i = 0; list != nullptr && list[i] != nullptr; i++)
        values.emplace_back(list[i]->bv_val, list[i]->bv_len);
    ldap_value_free_len(list);
    return values;
}

// The values of one attribute of the entry at dn, read with a base search;
// empty when the entry or attribute is missing.
inline std::vector<std::string> read_values(LDAP *ld, const std::string &dn, const char *attribute)
{
    LDAPMessage *raw = nullptr;
    char *attrs[] = {const_cast<char *>(attribute), nullptr};
    ldap_search_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &raw);
    // Owned whatever the search returned, since a failed search can still hand back a result
    // message.
    Result res(raw);
    LDAPMessage *e = ldap_first_entry(ld, res.get());
    return e != nullptr ? values_of(ld, e, attribute) : std::vector<std::string>{};
}

inline bool entry_exists(LDAP *ld, const std::string &dn)
{
    LDAPMessage *raw = nullptr;
    int rc = ldap_search_s(ld, dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &raw);
    Result res(raw);
    // A search that fails for another reason, such as a lost connection, also gives false, so
    // false alone does not prove that the entry is absent.
    return rc == LDAP_SUCCESS && ldap_count_entries(ld, res.get()) == 1;
}

// A modification list whose records and strings the list owns. Each
// modification is an operation, a type and its values; with bvalues the
// values are passed as bervals.
class Mods {
public:
    // The record points into the item's own strings and vectors, so the order matters: the values
    // are moved in before their addresses are taken, and bervals is filled completely before
    // pointers to its elements are stored, because growth would move them. Each item lives on the
    // heap, so growth of items_ leaves its addresses valid. An empty value list gives an array
    // holding just the terminating null, not a null array.
    Mods &add(int op, const std::string &type, std::vector<std::string> values, bool bvalues = false)
    {
        auto item = std::make_unique<Item>();
        item->type = type;
        item->values = std::move(values);
        for (auto &v : item->values) {
            item->strings.push_back(v.data());
            item->bervals.push_back(berval{v.size(), v.data()});
        }
        item->strings.push_back(nullptr);
        for (auto &b : item->bervals)
            item->berval_pointers.push_back(&b);
        item->berval_pointers.push_back(nullptr);
        // The flag tells the library which union member is set below; the two must agree, or it
        // would read strings as bervals or the reverse.
        item->mod.mod_op = op | (bvalues ? LDAP_MOD_BVALUES : 0);
        item->mod.mod_type = item->type.data();
        if (bvalues)
            item->mod.mod_bvalues = item->berval_pointers.data();
        else
            item->mod.mod_values = item->strings.data();
        items_.push_back(std::move(item));
        return *this;
    }
    // Rebuilds the null-terminated array on each call, so a modification added after get() appears
    // after the next one. The returned pointer is valid until get() is called again or the Mods
    // object is destroyed.
    LDAPMod **get()
    {
        pointers_.clear();
        for (auto &item : items_)
            pointers_.push_back(&item->mod);
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    struct Item {
        std::string type;
        std::vector<std::string> values;
        std::vector<char *> strings;
        std::vector<berval> bervals;
        std::vector<berval *> berval_pointers;
        LDAPMod mod{};
    };
    std::vector<std::unique_ptr<Item>> items_;
    std::vector<LDAPMod *> pointers_;
};

inline std::string hex(const char *bytes, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        if (i != 0)
            out += ' ';
        // The cast keeps bytes of 0x80 and above from becoming negative indexes where char is
        // signed. The bytes 0x0a 0xff give "0a ff", and length 0 gives an empty string.
        out += digits[static_cast<unsigned char>(bytes[i]) >> 4];
        out += digits[static_cast<unsigned char>(bytes[i]) & 15];
    }
    return out;
}

inline std::string hex(const berval &bv)
{
    return hex(bv.bv_val, static_cast<size_t>(bv.bv_len));
}

} // namespace ops_test

#endif
