// A scripted driver library for the plug-in's unit tests: sessions,
// results and entries come from the test (see stub_driver.h), and every
// call is recorded. Built in two variants: complete, and (STUB_WITHOUT_MODRDN)
// without ldap_modrdn_s.
#include "stub_driver.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "ldapdriver.h"

// Answers the driver calls from one shared State, which the stub_ functions fill and read back. A
// search copies the scripted entries into a ResultChain; the entry functions hand out pointers
// into that chain, and the attribute and value functions read through them, so a chain must
// outlive the walk over it. Scripted codes come back whatever the arguments are, and a search with
// a failing code still delivers a result. Names, walks and values are allocated for each call and
// belong to the caller until the matching ldap_ function frees them.
#define STUB_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Values are strings used as byte buffers: their length is kept, so DER data with zero bytes
// survives.
struct Attribute {
    std::string name;
    std::vector<std::string> values;
};

struct Entry {
    std::string dn;
    std::vector<Attribute> attributes;
};

struct State {
    std::mutex lock;
    bool initFails = false;
    int bindResult = 0;
    int searchResult = 0;
    int updateResult = 0;
    bool countOverride = false;
    // Read only while countOverride is set.
    int count = 0;
    std::vector<Entry> entries;
    std::map<std::string, int> calls;
    std::map<std::string, std::string> last;
    // Tells a null argument apart from an empty one, which look the same in last.
    std::map<std::string, bool> lastSet;
    // The caller's own pointer, kept for its address; passwordText holds the content because the
    // caller may wipe or free its buffer after the bind.
    const char* passwordPointer = nullptr;
    std::string passwordText;
    int port = 0;
    int version = 0;
    int scope = -1;
    std::string attributes;
    std::string mods;
    int releasedElements = 0;
    int lastFreeFlag = -1;
    // Sessions not yet unbound; the plug-in may drop one without an unbind.
    std::set<void*> sessions;
};

// The State is created on first use and never destroyed, so calls made while the process or a
// library shuts down still find it.
State& state() {
    static State* s = new State;
    return *s;
}

void record(const char* function) {
    ++state().calls[function];
}

// A null text is stored as "" with lastSet false, and stub_last turns it back into null. Passing
// "" as base therefore reads back as "", passing null as null.
void remember(const char* what, const char* text) {
    State& s = state();
    s.lastSet[what] = text != nullptr;
    s.last[what] = text != nullptr ? text : "";
}

// A session of the stub: it only keeps the last result code.
struct Session {
    int lastError = 0;
};

// The result of a search: a private copy of the entries at that moment.
struct Result {
    std::vector<Entry> entries;
};

// Entries are handed out as pointers into their result, as messages of a
// result chain are.
struct EntryMessage {
    Result* result;
    std::size_t index;
};

// Position of an attribute walk: the index of the attribute that ldap_next_attribute returns next.
// Callers hold it as an opaque BerElement.
struct Walk {
    std::size_t next;
};

Session* session(ldapapi::LDAP* ld) {
    return reinterpret_cast<Session*>(ld);
}

// Results own their messages: message i of a result is messages[i].
struct ResultChain {
    Result result;
    std::vector<EntryMessage> messages;
};

// Valid only for the pointer newResult returned. An entry pointer refers to an EntryMessage inside
// the chain and must go through entryOf instead.
ResultChain* chain(ldapapi::LDAPMessage* message) {
    return reinterpret_cast<ResultChain*>(message);
}

ldapapi::LDAPMessage* newResult() {
    auto* c = new ResultChain;
    c->result.entries = state().entries;
    // The vector gets its final size before any address is handed out. Growing it later would move
    // the messages and break the entry pointers callers hold.
    c->messages.resize(c->result.entries.size());
    for (std::size_t i = 0; i < c->messages.size(); ++i) {
        // Each message points at the result inside this same heap object, so a chain must not be
        // copied or moved. Two entries give the messages {&result, 0} and {&result, 1}.
        c->messages[i] = EntryMessage{&c->result, i};
    }
    return reinterpret_cast<ldapapi::LDAPMessage*>(c);
}

const Entry* entryOf(ldapapi::LDAPMessage* message) {
    auto* m = reinterpret_cast<EntryMessage*>(message);
    return m != nullptr ? &m->result->entries[m->index] : nullptr;
}

// Uses malloc because the results are released with free, in ldap_memfree and ldap_free_urldesc.
// The extra byte carries the terminating zero.
char* copy(const std::string& text) {
    char* p = static_cast<char*>(std::malloc(text.size() + 1));
    std::memcpy(p, text.c_str(), text.size() + 1);
    return p;
}

// Writes mod_op as a plain decimal number, flags included. An operation 2 on "cn" with the value
// "abc" becomes "2 cn 3:abc" and a newline; a null list gives an empty text. Values are read as
// bervals whatever mod_op says, so the caller must supply that form.
std::string describeMods(ldapapi::LDAPMod** mods) {
    std::string text;
    for (; mods != nullptr && *mods != nullptr; ++mods) {
        text += std::to_string((*mods)->mod_op) + " " + (*mods)->mod_type;
        for (ldapapi::berval** v = (*mods)->mod_vals.modv_bvals; v != nullptr && *v != nullptr; ++v) {
            text += " " + std::to_string((*v)->bv_len) + ":" + std::string((*v)->bv_val, (*v)->bv_len);
        }
        text += "\n";
    }
    return text;
}

}  // namespace

extern "C" {

// Sessions are left alone, so handles opened before a reset can still be used and unbound.
// Pointers obtained earlier from the stub_last functions must not be used afterwards.
STUB_EXPORT void stub_reset() {
    State& s = state();
    std::lock_guard<std::mutex> guard(s.lock);
    s.initFails = false;
    s.bindResult = s.searchResult = s.updateResult = 0;
    s.countOverride = false;
    s.count = 0;
    s.entries.clear();
    s.calls.clear();
    s.last.clear();
    s.lastSet.clear();
    s.passwordPointer = nullptr;
    s.passwordText.clear();
    s.port = s.version = 0;
    s.scope = -1;
    s.attributes.clear();
    s.mods.clear();
    s.releasedElements = 0;
    s.lastFreeFlag = -1;
}

STUB_EXPORT void stub_set_init_fails(int fails) { state().initFails = fails != 0; }
STUB_EXPORT void stub_set_bind_result(int code) { state().bindResult = code; }
STUB_EXPORT void stub_set_search_result(int code) { state().searchResult = code; }
STUB_EXPORT void stub_set_update_result(int code) { state().updateResult = code; }

// Changes only the reported number: the entry walk still follows the real entries, so a test can
// make the two disagree.
STUB_EXPORT void stub_set_count_override(int enabled, int count) {
    state().countOverride = enabled != 0;
    state().count = count;
}

STUB_EXPORT void stub_add_entry(const char* dn) {
    state().entries.push_back(Entry{dn != nullptr ? dn : "", {}});
}

// Needs an earlier stub_add_entry, since it works on the last entry. Names are compared exactly,
// case included. Adding cn=a, sn=b, cn=c yields cn with a and c, followed by sn with b.
STUB_EXPORT void stub_add_value(const char* attribute, const void* bytes, std::size_t length) {
    Entry& entry = state().entries.back();
    for (Attribute& a : entry.attributes) {
        if (a.name == attribute) {
            a.values.emplace_back(static_cast<const char*>(bytes), length);
            return;
        }
    }
    entry.attributes.push_back(Attribute{attribute, {std::string(static_cast<const char*>(bytes), length)}});
}

// Looks up without inserting. Functions that do not call record, such as ldap_first_entry or
// ldap_get_dn, give 0 however often they ran.
STUB_EXPORT int stub_calls(const char* function) {
    auto it = state().calls.find(function);
    return it == state().calls.end() ? 0 : it->second;
}

// The returned text belongs to the stub and holds until the same item is recorded again or the
// stub is reset.
STUB_EXPORT const char* stub_last(const char* what) {
    State& s = state();
    auto it = s.lastSet.find(what);
    if (it == s.lastSet.end() || !it->second) {
        return nullptr;
    }
    return s.last[what].c_str();
}

STUB_EXPORT const char* stub_last_password_pointer() { return state().passwordPointer; }
STUB_EXPORT const char* stub_last_password_text() { return state().passwordText.c_str(); }
STUB_EXPORT int stub_last_port() { return state().port; }
STUB_EXPORT int stub_last_version() { return state().version; }
STUB_EXPORT int stub_last_scope() { return state().scope; }
STUB_EXPORT const char* stub_last_attributes() { return state().attributes.c_str(); }
STUB_EXPORT const char* stub_last_mods() { return state().mods.c_str(); }
STUB_EXPORT int stub_released_elements() { return state().releasedElements; }
STUB_EXPORT int stub_last_free_flag() { return state().lastFreeFlag; }

// ---- The driver functions ------------------------------------------------

STUB_EXPORT ldapapi::LDAP* ldap_init(const char* host, int port) {
    // Recorded before the failure check, so a refused call still counts and leaves its host and
    // port behind.
    record("ldap_init");
    remember("host", host);
    state().port = port;
    if (state().initFails) {
        return nullptr;
    }
    auto* ld = new Session;
    state().sessions.insert(ld);
    return reinterpret_cast<ldapapi::LDAP*>(ld);
}

STUB_EXPORT int ldap_msgfree(ldapapi::LDAPMessage* result) {
    record("ldap_msgfree");
    // Frees the entries and all entry messages along with the result, so entry pointers die here.
    // A null result is counted and otherwise has no effect.
    delete chain(result);
    return 0x65;
}

// Returns string literals, which the caller must neither change nor free.
STUB_EXPORT char* ldap_err2string(int code) {
    switch (code) {
    case 0: return const_cast<char*>("Success");
    case 32: return const_cast<char*>("No such object");
    case 49: return const_cast<char*>("Invalid credentials");
    case 81: return const_cast<char*>("Can't contact LDAP server");
    case 91: return const_cast<char*>("Connect error");
    default: return const_cast<char*>("Unknown error");
    }
}

STUB_EXPORT int ldap_set_option(ldapapi::LDAP*, int option, const void* value) {
    record("ldap_set_option");
    // Only the protocol version is kept, read as an int through the pointer. Other options are
    // accepted with 0 and ignored.
    if (option == ldapapi::kOptionProtocolVersion && value != nullptr) {
        state().version = *static_cast<const int*>(value);
    }
    return 0;
}

STUB_EXPORT int ldap_simple_bind_s(ldapapi::LDAP* ld, const char* dn, const char* password) {
    record("ldap_simple_bind_s");
    remember("bind_dn", dn);
    state().passwordPointer = password;
    state().passwordText = password != nullptr ? password : "";
    // Keeps the session's code equal to the returned one, so ldap_get_errno agrees with the call
    // just made.
    session(ld)->lastError = state().bindResult;
    return state().bindResult;
}

STUB_EXPORT int ldap_unbind(ldapapi::LDAP* ld) {
    record("ldap_unbind");
    state().sessions.erase(ld);
    // The handle ends here, so it must come from ldap_init and be unbound once.
    delete session(ld);
    return 0;
}

STUB_EXPORT int ldap_search_st(ldapapi::LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                               int, struct timeval*, ldapapi::LDAPMessage** result) {
    record("ldap_search_st");
    remember("base", base);
    remember("filter", filter);
    state().scope = scope;
    state().attributes.clear();
    // Joins the names up to the null terminator: {"cn", "sn", null} becomes "cn,sn". A null list
    // and an empty one both leave "".
    for (char** a = attrs; a != nullptr && *a != nullptr; ++a) {
        state().attributes += (state().attributes.empty() ? "" : ",") + std::string(*a);
    }
    *result = newResult();
    // The result has been stored by now even if this code reports an error, so the caller has to
    // free it in both cases.
    session(ld)->lastError = state().searchResult;
    return state().searchResult;
}

STUB_EXPORT int ldap_url_search_st(ldapapi::LDAP* ld, const char* url, int, struct timeval*,
                                   ldapapi::LDAPMessage** result) {
    record("ldap_url_search_st");
    remember("url", url);
    *result = newResult();
    // Unlike ldap_search_st, this search accepts a null session and then has no place to keep the
    // code.
    if (ld != nullptr) {
        session(ld)->lastError = state().searchResult;
    }
    return state().searchResult;
}

// Parses "scheme://host/rest" far enough to tell whether a host is named.
STUB_EXPORT int ldap_url_parse(const char* url, ldapapi::LDAPURLDesc** description) {
    record("ldap_url_parse");
    *description = nullptr;
    const char* scheme = std::strstr(url, "://");
    if (scheme == nullptr) {
        return 1;
    }
    // Zeroed memory leaves every field but the host null or 0; the port is not split off.
    auto* d = static_cast<ldapapi::LDAPURLDesc*>(std::calloc(1, sizeof(ldapapi::LDAPURLDesc)));
    const char* host = scheme + 3;
    const char* end = std::strchr(host, '/');
    const std::size_t length = end != nullptr ? static_cast<std::size_t>(end - host) : std::strlen(host);
    if (length > 0) {
        d->lud_host = copy(std::string(host, length));
    }
    *description = d;
    return 0;
}

STUB_EXPORT void ldap_free_urldesc(ldapapi::LDAPURLDesc* description) {
    record("ldap_free_urldesc");
    if (description != nullptr) {
        std::free(description->lud_host);
        std::free(description);
    }
}

STUB_EXPORT int ldap_count_entries(ldapapi::LDAP*, ldapapi::LDAPMessage* result) {
    // The override comes first, so it applies even to a null result, which otherwise counts as -1.
    if (state().countOverride) {
        return state().count;
    }
    return result != nullptr ? static_cast<int>(chain(result)->messages.size()) : -1;
}

STUB_EXPORT int ldap_add_s(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    record("ldap_add_s");
    remember("dn", dn);
    // Turned into text during the call, because the caller may free its modifications once it
    // returns. Deleting or renaming leaves this text as it was.
    state().mods = describeMods(mods);
    session(ld)->lastError = state().updateResult;
    return state().updateResult;
}

STUB_EXPORT int ldap_delete_s(ldapapi::LDAP* ld, const char* dn) {
    record("ldap_delete_s");
    remember("dn", dn);
    session(ld)->lastError = state().updateResult;
    return state().updateResult;
}

STUB_EXPORT int ldap_modify_s(ldapapi::LDAP* ld, const char* dn, ldapapi::LDAPMod** mods) {
    record("ldap_modify_s");
    remember("dn", dn);
    state().mods = describeMods(mods);
    session(ld)->lastError = state().updateResult;
    return state().updateResult;
}

#ifndef STUB_WITHOUT_MODRDN
STUB_EXPORT int ldap_modrdn_s(ldapapi::LDAP* ld, const char* dn, const char* newRDN) {
    record("ldap_modrdn_s");
    // All four updates share the key "dn", so stub_last("dn") shows the latest update of whatever
    // kind.
    remember("dn", dn);
    remember("new_rdn", newRDN);
    session(ld)->lastError = state().updateResult;
    return state().updateResult;
}
#endif

STUB_EXPORT ldapapi::LDAPMessage* ldap_first_entry(ldapapi::LDAP*, ldapapi::LDAPMessage* result) {
    if (result == nullptr || chain(result)->messages.empty()) {
        return nullptr;
    }
    // Points into the chain and is not a result of its own: it must not be passed to ldap_msgfree.
    return reinterpret_cast<ldapapi::LDAPMessage*>(&chain(result)->messages[0]);
}

STUB_EXPORT ldapapi::LDAPMessage* ldap_next_entry(ldapapi::LDAP*, ldapapi::LDAPMessage* entry) {
    auto* m = reinterpret_cast<EntryMessage*>(entry);
    // Each message has an entry of the same index, so the entry count bounds the step. With two
    // entries, index 0 moves on (1 < 2) and index 1 ends the walk.
    if (m == nullptr || m->index + 1 >= m->result->entries.size()) {
        return nullptr;
    }
    // Messages of one result lie one after the other.
    return reinterpret_cast<ldapapi::LDAPMessage*>(m + 1);
}

STUB_EXPORT char* ldap_get_dn(ldapapi::LDAP*, ldapapi::LDAPMessage* entry) {
    const Entry* e = entryOf(entry);
    return e != nullptr ? copy(e->dn) : nullptr;
}

STUB_EXPORT void ldap_memfree(void* pointer) {
    std::free(pointer);
}

STUB_EXPORT char* ldap_first_attribute(ldapapi::LDAP*, ldapapi::LDAPMessage* entry, ldapapi::BerElement** ber) {
    const Entry* e = entryOf(entry);
    // Created even when there is no attribute to return, so the caller owes an ldap_ber_free after
    // a null answer too.
    auto* walk = new Walk{0};
    *ber = reinterpret_cast<ldapapi::BerElement*>(walk);
    if (e == nullptr || e->attributes.empty()) {
        return nullptr;
    }
    // Attribute 0 is returned right here, so the walk goes on with 1.
    walk->next = 1;
    return copy(e->attributes[0].name);
}

STUB_EXPORT char* ldap_next_attribute(ldapapi::LDAP*, ldapapi::LDAPMessage* entry, ldapapi::BerElement* ber) {
    const Entry* e = entryOf(entry);
    auto* walk = reinterpret_cast<Walk*>(ber);
    // Reaching the end does not release the walk; that is left to ldap_ber_free.
    if (e == nullptr || walk == nullptr || walk->next >= e->attributes.size()) {
        return nullptr;
    }
    return copy(e->attributes[walk->next++].name);
}

STUB_EXPORT ldapapi::berval** ldap_get_values_len(ldapapi::LDAP*, ldapapi::LDAPMessage* entry, const char* name) {
    const Entry* e = entryOf(entry);
    if (e == nullptr) {
        return nullptr;
    }
    for (const Attribute& a : e->attributes) {
        if (a.name == name) {
            // One slot more than there are values, and the trailing parentheses zero them all: two
            // values take three pointers, the last being the null that ends the list.
            auto** values = new ldapapi::berval*[a.values.size() + 1]();
            for (std::size_t i = 0; i < a.values.size(); ++i) {
                // The spare byte keeps the allocation non-empty for an empty value. It is not
                // written, so readers must rely on bv_len and not on a terminator.
                char* bytes = static_cast<char*>(std::malloc(a.values[i].size() + 1));
                std::memcpy(bytes, a.values[i].data(), a.values[i].size());
                values[i] = new ldapapi::berval{a.values[i].size(), bytes};
            }
            return values;
        }
    }
    return nullptr;
}

STUB_EXPORT void ldap_value_free_len(ldapapi::berval** values) {
    record("ldap_value_free_len");
    // Undoes ldap_get_values_len piece by piece: free for the bytes, delete for each berval,
    // delete[] for the array. A null list is accepted.
    for (ldapapi::berval** v = values; v != nullptr && *v != nullptr; ++v) {
        std::free((*v)->bv_val);
        delete *v;
    }
    delete[] values;
}

STUB_EXPORT int ldap_get_errno(ldapapi::LDAP* ld) {
    return session(ld)->lastError;
}

STUB_EXPORT void ldap_ber_free(ldapapi::BerElement* ber, int freeBuffer) {
    // Counts null elements too. The flag is only noted: the walk is deleted whatever its value.
    ++state().releasedElements;
    state().lastFreeFlag = freeBuffer;
    delete reinterpret_cast<Walk*>(ber);
}

}  // extern "C"
