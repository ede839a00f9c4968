// The calls that programs written for the classic C API expect besides the
// library's own: compare in its four forms, delete and rename that wait,
// ldap_modrdn2, walking a chain message by message, the standard names of
// the reference and entry-control parsers, and the options that read the
// last result's code, text and matched DN. All against slapd.
#include "ops_servers.h"
#include "ops_test_util.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace ops_test;

namespace {

// Runs the classic C API calls against a live slapd and compares the codes they return with those
// expected from the server or from the library's argument checks. Each test opens its own root
// session and stops at once if that fails. Asynchronous calls go through wait_code, which turns a
// message ID into a result code, so they can be checked like the waiting forms. Tests that add
// entries first delete what an interrupted run may have left, ignoring the outcome, and at the end
// remove their entries with calls that are themselves under test.
Session root_session()
{
    return bound(server().host_port(), server().root_dn(), server().root_password());
}

// Turns a message ID into the operation's result code. It gives -1 when the request was not sent,
// when nothing arrives within ten seconds and when ldap_result fails, so a test cannot mistake
// those for an answer of the server.
int wait_code(LDAP *ld, int msgid)
{
    if (msgid < 0)
        return -1;
    LDAPMessage *res = nullptr;
    struct timeval limit = {10, 0};
    // ldap_result returns 0 on a time-out and -1 on an error, and in neither case is there a
    // message to read.
    if (ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &res) <= 0)
        return -1;
    // The last argument makes the call free the message, so res must not be used or freed
    // afterwards.
    return ldap_result2error(ld, res, 1);
}

// The test loops put the numeric value, 0 to 3 in this order, into their failure traces.
enum class Form { async, sync, ext, ext_sync };

// Sends one comparison in the chosen form and returns its result code, or -1 when an asynchronous
// form could not be sent or answered. The two string forms pass value.c_str() and so end at the
// first zero byte; the two berval forms pass the full length.
int compare(LDAP *ld, Form form, const char *dn, const char *attr, const std::string &value)
{
    // The berval borrows the string's bytes, which stay valid because every form has finished with
    // them before this function returns. The cast is needed because bv_val is not const.
    struct berval bv = {value.size(), const_cast<char *>(value.data())};
    int id = -1;
    switch (form) {
    case Form::async:
        return wait_code(ld, ldap_compare(ld, dn, attr, value.c_str()));
    case Form::sync:
        return ldap_compare_s(ld, dn, attr, value.c_str());
    case Form::ext:
        // This form returns an error code and stores the message ID separately, so id is used only
        // after a return of 0.
        return ldap_compare_ext(ld, dn, attr, &bv, nullptr, nullptr, &id) == 0 ? wait_code(ld, id) : -1;
    default:
        return ldap_compare_ext_s(ld, dn, attr, &bv, nullptr, nullptr);
    }
}

// Reads a string option and keeps three outcomes apart: the text itself, "(null)" when the option
// holds no string, and "(failed)" when it cannot be read.
std::string text_option(LDAP *ld, int option)
{
    char *text = nullptr;
    if (ldap_get_option(ld, option, &text) != LDAP_SUCCESS)
        return "(failed)";
    // The option hands over an allocated string, so it is copied before it is freed.
    std::string out = text != nullptr ? text : "(null)";
    ldap_memfree(text);
    return out;
}

// The answers are the result codes 6 and 5; a missing entry or an unknown
// attribute type are the server's errors. Values are matched by the
// attribute's rules (cn ignores case), in every form.
TEST(Compare, AnswersAndErrorsInEveryForm)
{
    struct Case {
        const char *what;
        const char *dn;
        const char *attr;
        std::string value;
        int expected;
    };
    // The second case changes the case of both the attribute name and the value, and still has to
    // match.
    const Case cases[] = {
        {"value held", kAlice, "cn", "Alice Archer", LDAP_COMPARE_TRUE},
        {"value held, other case", kAlice, "CN", "alice archer", LDAP_COMPARE_TRUE},
        {"value not held", kAlice, "cn", "Bob Baker", LDAP_COMPARE_FALSE},
        {"other entry", kBob, "uid", "bob", LDAP_COMPARE_TRUE},
        {"no such entry", "uid=nobody,ou=people,o=example", "cn", "x", LDAP_NO_SUCH_OBJECT},
        {"unknown attribute type", kAlice, "noSuchType", "x", LDAP_UNDEFINED_TYPE},
    };
    Session ld = root_session();
    ASSERT_NE(nullptr, ld);
    for (Form form : {Form::async, Form::sync, Form::ext, Form::ext_sync}) {
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.what) + " form " + std::to_string(static_cast<int>(form)));
            EXPECT_EQ(c.expected, compare(ld.get(), form, c.dn, c.attr, c.value));
            // The session's last error has to agree with the returned code, also for the two
            // comparison answers, which are not failures. It must be read before another operation
            // on the session replaces it.
            EXPECT_EQ(c.expected, ldap_get_errno(ld.get()));
        }
    }
}

// The berval form compares bytes as they are, including a zero byte; the
// string form stops at the string's end.
TEST(Compare, BinaryValues)
{
    Session ld = root_session();
    ASSERT_NE(nullptr, ld);
    std::string dn = std::string("cn=binary,") + kScratch;
    // The explicit length keeps all four bytes; built from the literal alone, the string would end
    // before the zero and hold one byte.
    const std::string bytes("\x01\x00\xff\x10", 4);
    Mods mods;
    // The device class does not allow userPassword; extensibleObject lets the entry carry it.
    mods.add(LDAP_MOD_ADD, "objectClass", {"device", "extensibleObject"})
        .add(LDAP_MOD_ADD, "cn", {"binary"})
        .add(LDAP_MOD_ADD, "userPassword", {bytes}, true);
    // Clears a leftover of an earlier run. Usually there is none, so the code is not checked.
    ldap_delete_s(ld.get(), dn.c_str());
    ASSERT_EQ(LDAP_SUCCESS, ldap_add_s(ld.get(), dn.c_str(), mods.get()));
    EXPECT_EQ(LDAP_COMPARE_TRUE, compare(ld.get(), Form::ext_sync, dn.c_str(), "userPassword", bytes));
    // The first byte alone is what a C string would see of the stored value. It must not match,
    // which shows that the length counts.
    EXPECT_EQ(LDAP_COMPARE_FALSE, compare(ld.get(), Form::ext_sync, dn.c_str(), "userPassword", bytes.substr(0, 1)));
    EXPECT_EQ(LDAP_SUCCESS, ldap_delete_ext_s(ld.get(), dn.c_str(), nullptr, nullptr));
}

TEST(Compare, ArgumentErrors)
{
    Session ld = root_session();
    ASSERT_NE(nullptr, ld);
    struct berval bv = {1, const_cast<char *>("x")};
    // Starts at 7 so that the -1 expected below can only have been stored by the failing call.
    int id = 7;
    // This form returns a message ID, so failure is -1 and the reason has to be read from the
    // session.
    EXPECT_EQ(-1, ldap_compare(ld.get(), nullptr, "cn", "x"));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_errno(ld.get()));
    EXPECT_EQ(-1, ldap_compare(ld.get(), kAlice, "cn", nullptr));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_compare_s(ld.get(), kAlice, nullptr, "x"));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_compare_ext_s(ld.get(), kAlice, "cn", nullptr, nullptr, nullptr));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_compare_ext(ld.get(), kAlice, "cn", &bv, nullptr, nullptr, nullptr));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_compare_ext(ld.get(), nullptr, "cn", &bv, nullptr, nullptr, &id));
    EXPECT_EQ(-1, id);
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_compare_s(nullptr, kAlice, "cn", "x"));
    // With no session there is nowhere to read a reason from; only the -1 can be checked.
    EXPECT_EQ(-1, ldap_compare(nullptr, kAlice, "cn", "x"));
    // A critical client control is refused before anything is sent.
    LDAPControl critical = {const_cast<char *>("1.2.3.4"), {0, nullptr}, 1};
    LDAPControl *clientctrls[] = {&critical, nullptr};
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_compare_ext_s(ld.get(), kAlice, "cn", &bv, nullptr, clientctrls));
}

// ldap_delete_ext_s, ldap_rename_s (with and without a new parent) and
// ldap_modrdn2 and ldap_modrdn2_s do what their names say, and return the
// server's code.
TEST(Updates, WaitingDeleteRenameAndModrdn2)
{
    Session ld = root_session();
    ASSERT_NE(nullptr, ld);
    const std::string parent = std::string("ou=renamed,") + kScratch;
    const std::string a = std::string("cn=api-a,") + kScratch;
    // The child goes first, because the server does not delete an entry that still has children.
    ldap_delete_s(ld.get(), (std::string("cn=api-d,") + parent).c_str());
    ldap_delete_s(ld.get(), parent.c_str());
    // An interrupted run may have stopped after any of the renames, so each name the entry can
    // have is cleared.
    for (const char *rdn : {"cn=api-a", "cn=api-b", "cn=api-c", "cn=api-d"})
        ldap_delete_s(ld.get(), (std::string(rdn) + "," + kScratch).c_str());
    Mods ou;
    ou.add(LDAP_MOD_ADD, "objectClass", {"organizationalUnit"}).add(LDAP_MOD_ADD, "ou", {"renamed"});
    ASSERT_EQ(LDAP_SUCCESS, ldap_add_s(ld.get(), parent.c_str(), ou.get()));
    Mods device;
    device.add(LDAP_MOD_ADD, "objectClass", {"device"}).add(LDAP_MOD_ADD, "cn", {"api-a"});
    ASSERT_EQ(LDAP_SUCCESS, ldap_add_s(ld.get(), a.c_str(), device.get()));

    // The last argument, 1, drops the old RDN value: cn changes from api-a to api-b alone.
    EXPECT_EQ(LDAP_SUCCESS, ldap_modrdn2_s(ld.get(), a.c_str(), "cn=api-b", 1));
    const std::string b = std::string("cn=api-b,") + kScratch;
    EXPECT_EQ(std::vector<std::string>{"api-b"}, read_values(ld.get(), b, "cn"));
    // With 0 the old value stays as an ordinary one, so cn then holds both api-b and api-c.
    EXPECT_EQ(LDAP_SUCCESS, wait_code(ld.get(), ldap_modrdn2(ld.get(), b.c_str(), "cn=api-c", 0)));
    const std::string c = std::string("cn=api-c,") + kScratch;
    EXPECT_EQ((std::vector<std::string>{"api-b", "api-c"}), read_values(ld.get(), c, "cn"));
    // Changes the name and the parent in one step: cn=api-c directly under the scratch entry
    // becomes cn=api-d under ou=renamed.
    EXPECT_EQ(LDAP_SUCCESS, ldap_rename_s(ld.get(), c.c_str(), "cn=api-d", parent.c_str(), 1, nullptr, nullptr));
    const std::string d = std::string("cn=api-d,") + parent;
    EXPECT_TRUE(entry_exists(ld.get(), d));
    EXPECT_FALSE(entry_exists(ld.get(), c));
    // The entry has just moved away from this DN, so the server no longer finds it. A null new
    // parent asks for a rename in place.
    EXPECT_EQ(LDAP_NO_SUCH_OBJECT, ldap_rename_s(ld.get(), c.c_str(), "cn=x", nullptr, 1, nullptr, nullptr));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_rename_s(ld.get(), nullptr, "cn=x", nullptr, 1, nullptr, nullptr));

    // The order matters: the parent is refused while it holds the moved entry, goes once that is
    // deleted, and is unknown when it is deleted again.
    EXPECT_EQ(LDAP_NOT_ALLOWED_ON_NONLEAF, ldap_delete_ext_s(ld.get(), parent.c_str(), nullptr, nullptr));
    EXPECT_EQ(LDAP_SUCCESS, ldap_delete_ext_s(ld.get(), d.c_str(), nullptr, nullptr));
    EXPECT_EQ(LDAP_SUCCESS, ldap_delete_ext_s(ld.get(), parent.c_str(), nullptr, nullptr));
    EXPECT_EQ(LDAP_NO_SUCH_OBJECT, ldap_delete_ext_s(ld.get(), parent.c_str(), nullptr, nullptr));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_delete_ext_s(ld.get(), nullptr, nullptr, nullptr));
}

// A whole search result walked message by message: every entry and
// reference in the order they came, then the result; the count agrees.
// The references parse with ldap_parse_reference as with the "_np" form,
// and entries without controls give none through ldap_get_entry_controls.
TEST(Messages, WalkParseReferencesAndEntryControls)
{
    Session ld = root_session();
    ASSERT_NE(nullptr, ld);
    const std::string ref_dn = std::string("ou=elsewhere,") + kScratch;
    // The .invalid domain is reserved and never resolves, so the reference cannot lead to a real
    // server.
    const char *url = "ldap://elsewhere.invalid/ou=elsewhere,o=example";
    // The referral object itself is removed with the ManageDsaIT control.
    LDAPControl manage = {const_cast<char *>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 1};
    LDAPControl *manage_dsa_it[] = {&manage, nullptr};
    // Without this control the server would answer with the referral instead of deleting the
    // object that holds it.
    ldap_delete_ext_s(ld.get(), ref_dn.c_str(), manage_dsa_it, nullptr);
    Mods ref;
    ref.add(LDAP_MOD_ADD, "objectClass", {"referral", "extensibleObject"})
        .add(LDAP_MOD_ADD, "ou", {"elsewhere"})
        .add(LDAP_MOD_ADD, "ref", {url});
    ASSERT_EQ(LDAP_SUCCESS, ldap_add_s(ld.get(), ref_dn.c_str(), ref.get()));
    // With referrals off, the library leaves references in the result for the caller and does not
    // try to follow them.
    ASSERT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF));

    int msgid = ldap_search(ld.get(), "ou=people,o=example", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(msgid, 0);
    LDAPMessage *raw = nullptr;
    // LDAP_MSG_ALL waits until the whole chain is there, and the null timeout sets no limit on the
    // wait.
    ASSERT_EQ(LDAP_RES_SEARCH_RESULT, ldap_result(ld.get(), msgid, LDAP_MSG_ALL, nullptr, &raw));
    Result res(raw);
    int entries = ldap_count_entries(ld.get(), res.get());
    EXPECT_GT(entries, 0);
    // No references are expected under ou=people, so the chain is the entries and the one closing
    // result message.
    EXPECT_EQ(entries + 1, ldap_count_messages(ld.get(), res.get()));
    std::vector<int> types;
    for (LDAPMessage *m = ldap_first_message(ld.get(), res.get()); m != nullptr; m = ldap_next_message(ld.get(), m))
        types.push_back(ldap_msgtype(m));
    ASSERT_EQ(static_cast<size_t>(entries + 1), types.size());
    EXPECT_EQ(LDAP_RES_SEARCH_RESULT, types.back());
    LDAPMessage *entry = ldap_first_entry(ld.get(), res.get());
    // A non-null start value shows that the call itself stores null; the pointer is never
    // followed.
    LDAPControl **ctrls = reinterpret_cast<LDAPControl **>(1);
    EXPECT_EQ(LDAP_SUCCESS, ldap_get_entry_controls(ld.get(), entry, &ctrls));
    EXPECT_EQ(nullptr, ctrls);
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_entry_controls(ld.get(), nullptr, &ctrls));
    // An empty chain, or a missing session, counts as no messages and gives no message to walk to.
    EXPECT_EQ(0, ldap_count_messages(ld.get(), nullptr));
    EXPECT_EQ(nullptr, ldap_first_message(ld.get(), nullptr));
    EXPECT_EQ(nullptr, ldap_next_message(ld.get(), nullptr));
    EXPECT_EQ(0, ldap_count_messages(nullptr, res.get()));

    LDAPMessage *refraw = nullptr;
    ASSERT_EQ(LDAP_SUCCESS,
              ldap_search_s(ld.get(), kScratch, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &refraw));
    Result refres(refraw);
    LDAPMessage *reference = ldap_first_reference(ld.get(), refres.get());
    ASSERT_NE(nullptr, reference);
    bool seen = false;
    // Compares addresses: the reference found by ldap_first_reference has to be the very message
    // that the walk passes.
    for (LDAPMessage *m = ldap_first_message(ld.get(), refres.get()); m != nullptr; m = ldap_next_message(ld.get(), m))
        seen = seen || m == reference;
    EXPECT_TRUE(seen);
    char **urls = nullptr;
    LDAPControl **refctrls = nullptr;
    // The final 0 leaves the message alive, so refres still owns it and frees it.
    ASSERT_EQ(LDAP_SUCCESS, ldap_parse_reference(ld.get(), reference, &urls, &refctrls, 0));
    ASSERT_NE(nullptr, urls);
    ASSERT_NE(nullptr, urls[0]);
    // Only the beginning is compared, because the server may add to the URL, for example a scope.
    EXPECT_EQ(0, std::strncmp(urls[0], url, std::strlen(url))) << urls[0];
    EXPECT_EQ(nullptr, refctrls);
    ldap_value_free(urls);
    // An entry is not a reference, so its type is refused. It belongs to the first result, which
    // is still held.
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_parse_reference(ld.get(), entry, &urls, nullptr, 0));
    // The same delete gets the referral without the control and removes the object with it, which
    // also cleans up.
    EXPECT_EQ(LDAP_REFERRAL, ldap_delete_ext_s(ld.get(), ref_dn.c_str(), nullptr, nullptr));
    EXPECT_EQ(LDAP_SUCCESS, ldap_delete_ext_s(ld.get(), ref_dn.c_str(), manage_dsa_it, nullptr));
}

// The options other libraries name LDAP_OPT_RESULT_CODE,
// LDAP_OPT_DIAGNOSTIC_MESSAGE and LDAP_OPT_MATCHED_DN read the last result.
TEST(Options, LastResultCodeTextAndMatchedDn)
{
    Session ld = root_session();
    ASSERT_NE(nullptr, ld);
    LDAPMessage *raw = nullptr;
    EXPECT_EQ(LDAP_NO_SUCH_OBJECT, ldap_search_s(ld.get(), "uid=nobody,ou=people,o=example", LDAP_SCOPE_BASE,
                                                 "(objectClass=*)", nullptr, 0, &raw));
    // A failed search can still deliver its result message, which the caller has to free.
    ldap_msgfree(raw);
    int code = -1;
    EXPECT_EQ(LDAP_OPT_SUCCESS, ldap_get_option(ld.get(), LDAP_OPT_RESULT_CODE, &code));
    EXPECT_EQ(LDAP_NO_SUCH_OBJECT, code);
    // The matched DN is the deepest entry on the path that exists: uid=nobody is missing, its
    // parent is there.
    EXPECT_EQ("ou=people,o=example", text_option(ld.get(), LDAP_OPT_MATCHED_DN));
    EXPECT_EQ(LDAP_COMPARE_TRUE, ldap_compare_s(ld.get(), kAlice, "uid", "alice"));
    // The later comparison replaces the last result, so the earlier matched DN must be gone. Empty
    // and absent are both accepted.
    std::string matched = text_option(ld.get(), LDAP_OPT_MATCHED_DN);
    EXPECT_TRUE(matched.empty() || matched == "(null)") << matched;
    EXPECT_EQ(LDAP_UNDEFINED_TYPE, ldap_compare_s(ld.get(), kAlice, "noSuchType", "x"));
    EXPECT_NE("(null)", text_option(ld.get(), LDAP_OPT_DIAGNOSTIC_MESSAGE));
    // Reading them is all: they cannot be set.
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_MATCHED_DN, "x"));
}

// LDAP_DEFAULT_SIZELIMIT asks ldap_search_ext for the session's size limit;
// LDAP_NO_LIMIT for none.
TEST(Search, DefaultAndNoSizeLimit)
{
    Session ld = root_session();
    ASSERT_NE(nullptr, ld);
    // The session's limit is smaller than the number of people in the directory, so it shows
    // whether it was applied.
    int limit = 2;
    ASSERT_EQ(LDAP_SUCCESS, ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &limit));
    struct Case {
        int sizelimit;
        int expected_rc;
        int expected_entries; // -1: more than the session's limit
    };
    // The default falls back to the session's 2, no limit lifts it, and an explicit 1 takes
    // precedence over it. When a limit is exceeded, the entries sent up to then still arrive,
    // hence 2 and 1.
    const Case cases[] = {{LDAP_DEFAULT_SIZELIMIT, LDAP_SIZELIMIT_EXCEEDED, 2},
                          {LDAP_NO_LIMIT, LDAP_SUCCESS, -1},
                          {1, LDAP_SIZELIMIT_EXCEEDED, 1}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.sizelimit);
        LDAPMessage *raw = nullptr;
        EXPECT_EQ(c.expected_rc, ldap_search_ext_s(ld.get(), "ou=people,o=example", LDAP_SCOPE_SUBTREE,
                                                   "(objectClass=inetOrgPerson)", nullptr, 0, nullptr, nullptr,
                                                   nullptr, c.sizelimit, &raw));
        // The result is owned here in every round, also when the search reports an exceeded limit.
        Result res(raw);
        if (c.expected_entries < 0) {
            // Only more than two is required, so the check does not depend on how many people the
            // directory holds.
            EXPECT_GT(ldap_count_entries(ld.get(), res.get()), limit);
        } else {
            EXPECT_EQ(c.expected_entries, ldap_count_entries(ld.get(), res.get()));
        }
    }
}

} // namespace
