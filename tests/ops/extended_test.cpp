// Extended operations against slapd: who am I, password modify (with a
// given and with a generated password, proven by the next bind), and an
// operation the server does not know.
#include "ops_servers.h"
#include "net.h"
#include "ops_test_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>

using namespace ops_test;

namespace {

constexpr const char *kWhoAmI = "1.3.6.1.4.1.4203.1.11.3";
constexpr const char *kPasswordModify = "1.3.6.1.4.1.4203.1.11.1";

struct BervalFreer {
    void operator()(struct berval *bv) const { ber_bvfree(bv); }
};
using Berval = std::unique_ptr<struct berval, BervalFreer>;

// Folds three outcomes into one string that a test can compare directly: "error N" for a failed
// call, "(none)" when the response has no value, otherwise the value itself. An empty value
// therefore gives "", which stays distinct from "(none)".
std::string who_am_i(LDAP *ld)
{
    char *oid = nullptr;
    struct berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld, kWhoAmI, nullptr, nullptr, nullptr, &oid, &data);
    // Taken over before the result code is looked at, so both returns below free the value.
    Berval owner(data);
    std::free(oid);
    if (rc != LDAP_SUCCESS)
        return "error " + std::to_string(rc);
    return data != nullptr ? std::string(data->bv_val, data->bv_len) : "(none)";
}

// PasswdModifyRequestValue: SEQUENCE { userIdentity [0], oldPasswd [1],
// newPasswd [2] }, each optional.
Berval password_modify_value(const std::string &user, const std::string &new_password)
{
    // In the formats, { and } open and close the SEQUENCE, t sets the tag of the next element and
    // s writes a NUL-terminated string. 0x80 and 0x82 are the context tags [0] and [2]; [1] is not
    // written, so the bound identity must be allowed to set the password without the old one. User
    // "a" with password "b" encodes as 30 06 80 01 61 82 01 62.
    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    ber_printf(ber, "{ts", static_cast<ber_tag_t>(0x80), user.c_str());
    // Leaving newPasswd out asks the server to generate a password, so an empty string cannot be
    // used to set an empty one. For user "a" the value is then just 30 03 80 01 61.
    if (!new_password.empty())
        ber_printf(ber, "ts", static_cast<ber_tag_t>(0x82), new_password.c_str());
    ber_printf(ber, "}");
    struct berval *value = nullptr;
    // ber_flatten copies the encoding into a berval of its own, so the element and its buffer can
    // be freed before the value is returned.
    ber_flatten(ber, &value);
    ber_free(ber, 1);
    return Berval(value);
}

TEST(Extended, WhoAmIReturnsTheBoundIdentity)
{
    Session alice = bound(server().host_port(), kAlice, server().user_password());
    ASSERT_NE(alice, nullptr);
    EXPECT_EQ(who_am_i(alice.get()), std::string("dn:") + kAlice);
    Session anonymous = open_v3(server().host_port());
    // slapd answers an anonymous session with a value of length zero, not with a missing one,
    // hence "" rather than "(none)".
    EXPECT_EQ(who_am_i(anonymous.get()), "");

    // The asynchronous form and the parser, with and without freeing.
    int id = -1;
    ASSERT_EQ(ldap_extended_operation(alice.get(), kWhoAmI, nullptr, nullptr, nullptr, &id), LDAP_SUCCESS);
    LDAPMessage *res = nullptr;
    ASSERT_EQ(ldap_result(alice.get(), id, 1, nullptr, &res), LDAP_RES_EXTENDED);
    char *oid = nullptr;
    struct berval *data = nullptr;
    // A last argument of 0 leaves res intact for the second parse below; that one passes 1 and
    // frees it, so res must not be used afterwards.
    EXPECT_EQ(ldap_parse_extended_result(alice.get(), res, &oid, &data, 0), LDAP_SUCCESS);
    Berval owner(data);
    EXPECT_EQ(oid, nullptr); // slapd sends no response name for this operation
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(std::string(data->bv_val, data->bv_len), std::string("dn:") + kAlice);
    EXPECT_EQ(ldap_parse_extended_result(alice.get(), res, nullptr, nullptr, 1), LDAP_SUCCESS);
    // Not an extended response.
    EXPECT_EQ(ldap_parse_extended_result(alice.get(), nullptr, &oid, &data, 0), LDAP_PARAM_ERROR);
}

TEST(Extended, PasswordModifyChangesThePassword)
{
    const std::string user = "uid=dave,ou=people,o=example";
    Session root = bound(server().host_port(), server().root_dn(), server().root_password());
    ASSERT_NE(root, nullptr);

    // A given new password.
    Berval value = password_modify_value(user, "first-new-secret");
    char *oid = nullptr;
    struct berval *data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(root.get(), kPasswordModify, value.get(), nullptr, nullptr, &oid, &data),
              LDAP_SUCCESS);
    ber_bvfree(data);
    std::free(oid);
    Session check = open_v3(server().host_port());
    // The old password is tried first: success with the new one alone would not show that the old
    // one was replaced. A refused bind leaves the connection open, so check serves for all four
    // binds.
    EXPECT_EQ(ldap_simple_bind_s(check.get(), user.c_str(), server().user_password().c_str()),
              LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_simple_bind_s(check.get(), user.c_str(), "first-new-secret"), LDAP_SUCCESS);

    // A generated one, returned in the response value: SEQUENCE { genPasswd [0] }.
    value = password_modify_value(user, "");
    // data still points at the value freed above; once cleared, it cannot pass the null check
    // below unless this response brings a value.
    data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(root.get(), kPasswordModify, value.get(), nullptr, nullptr, &oid, &data),
              LDAP_SUCCESS);
    Berval generated(data);
    ASSERT_NE(data, nullptr);
    BerElement *ber = ber_init(data);
    char *password = nullptr;
    // The a format allocates a fresh string for the password, so it outlives ber and is freed on
    // its own after the last bind.
    ASSERT_NE(ber_scanf(ber, "{a}", &password), LBER_DEFAULT);
    ber_free(ber, 1);
    EXPECT_EQ(ldap_simple_bind_s(check.get(), user.c_str(), "first-new-secret"), LDAP_INVALID_CREDENTIALS);
    EXPECT_EQ(ldap_simple_bind_s(check.get(), user.c_str(), password), LDAP_SUCCESS);
    std::free(password);
    std::free(oid);

    // Back to the seed's password for the other tests.
    value = password_modify_value(user, server().user_password());
    data = nullptr;
    ASSERT_EQ(ldap_extended_operation_s(root.get(), kPasswordModify, value.get(), nullptr, nullptr, &oid, &data),
              LDAP_SUCCESS);
    ber_bvfree(data);
    std::free(oid);
}

TEST(Extended, UnknownOperationReturnsTheServersCode)
{
    Session ld = open_v3(server().host_port());
    char *oid = nullptr;
    struct berval *data = nullptr;
    int rc = ldap_extended_operation_s(ld.get(), "1.3.6.1.4.1.99999.1", nullptr, nullptr, nullptr, &oid, &data);
    // The server's result code is the function's return value and is also kept in the session,
    // where the errno check below finds it. The refusal carries neither a name nor a value, so
    // both outputs are null.
    EXPECT_EQ(rc, LDAP_PROTOCOL_ERROR);
    EXPECT_EQ(oid, nullptr);
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PROTOCOL_ERROR);
    char *text = nullptr;
    ldap_get_error_info(ld.get(), nullptr, &text);
    ASSERT_NE(text, nullptr);
    EXPECT_NE(std::string(text), "");
    ldap_memfree(text);
}

} // namespace

// Every operation whose request cannot be sent (nothing listens on the
// port): the message-id forms return -1 with the reason in ld_errno, the
// forms returning a code return that reason, and the extended operation
// returns -1 in both forms with ld_errno -1.
TEST(FailedSend, EachOperationReportsItAsItsFormPromises)
{
    const std::string host = "127.0.0.1:" + std::to_string(quv::test::pick_free_port());
    char oid[] = "1.3.6.1.4.1.4203.1.11.3";
    char cn[] = "cn";
    char value[] = "x";
    char *values[] = {value, nullptr};
    // The inner braces initialise the first union member, the string values; mod_op without
    // LDAP_MOD_BVALUES matches that choice.
    LDAPMod mod = {LDAP_MOD_ADD, cn, {values}};
    LDAPMod *mods[] = {&mod, nullptr};
    enum Form { message_id, code, extended };
    struct Case {
        const char *name;
        Form form;
        // Gets the session and the place for a message id, which the forms that return the id and
        // the synchronous ones ignore. The return value is passed on unchanged, to be judged by
        // form.
        std::function<int(LDAP *, int *)> call;
    } cases[] = {
        {"search", message_id, [](LDAP *ld, int *) { return ldap_search(ld, "o=a", 0, "(a=1)", nullptr, 0); }},
        {"search_ext", code,
         [](LDAP *ld, int *id) {
             return ldap_search_ext(ld, "o=a", 0, "(a=1)", nullptr, 0, nullptr, nullptr, nullptr, 0, id);
         }},
        {"add", message_id, [&](LDAP *ld, int *) { return ldap_add(ld, "cn=x,o=a", mods); }},
        {"add_ext", code, [&](LDAP *ld, int *id) { return ldap_add_ext(ld, "cn=x,o=a", mods, nullptr, nullptr, id); }},
        {"modify", message_id, [&](LDAP *ld, int *) { return ldap_modify(ld, "cn=x,o=a", mods); }},
        {"modify_ext", code,
         [&](LDAP *ld, int *id) { return ldap_modify_ext(ld, "cn=x,o=a", mods, nullptr, nullptr, id); }},
        {"delete", message_id, [](LDAP *ld, int *) { return ldap_delete(ld, "cn=x,o=a"); }},
        {"delete_ext", code,
         [](LDAP *ld, int *id) { return ldap_delete_ext(ld, "cn=x,o=a", nullptr, nullptr, id); }},
        {"modrdn", message_id, [](LDAP *ld, int *) { return ldap_modrdn(ld, "cn=x,o=a", "cn=y", 1); }},
        {"rename", code,
         [](LDAP *ld, int *id) { return ldap_rename(ld, "cn=x,o=a", "cn=y", nullptr, 1, nullptr, nullptr, id); }},
        {"simple_bind", message_id, [](LDAP *ld, int *) { return ldap_simple_bind(ld, "cn=x,o=a", "secret"); }},
        {"simple_bind_s", code, [](LDAP *ld, int *) { return ldap_simple_bind_s(ld, "cn=x,o=a", "secret"); }},
        {"sasl_bind", code,
         [](LDAP *ld, int *id) {
             struct berval cred = {6, const_cast<char *>("secret")};
             return ldap_sasl_bind(ld, "cn=x,o=a", nullptr, &cred, nullptr, nullptr, id);
         }},
        {"compare", message_id, [](LDAP *ld, int *) { return ldap_compare(ld, "cn=x,o=a", "cn", "x"); }},
        {"compare_ext", code,
         [](LDAP *ld, int *id) {
             struct berval value = {1, const_cast<char *>("x")};
             return ldap_compare_ext(ld, "cn=x,o=a", "cn", &value, nullptr, nullptr, id);
         }},
        {"extended_operation", extended,
         [&](LDAP *ld, int *id) { return ldap_extended_operation(ld, oid, nullptr, nullptr, nullptr, id); }},
        {"extended_operation_s", extended,
         [&](LDAP *ld, int *) {
             char *retoid = nullptr;
             struct berval *retdata = nullptr;
             return ldap_extended_operation_s(ld, oid, nullptr, nullptr, nullptr, &retoid, &retdata);
         }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // ldap_init does not connect, so the session opens although the port is dead, and the
        // operation under test is the first to fail. A new session for each case keeps an earlier
        // ld_errno out of the checks.
        Session ld = open_v3(host);
        // A marker value: the extended case checks that a failed send leaves the id output alone.
        // The synchronous extended call is not given the id, so there the check holds by itself.
        int id = 12345;
        int rc = c.call(ld.get(), &id);
        int error = ldap_get_errno(ld.get());
        switch (c.form) {
        case message_id:
            EXPECT_EQ(rc, -1);
            EXPECT_NE(error, LDAP_SUCCESS);
            break;
        case code:
            EXPECT_NE(rc, LDAP_SUCCESS);
            EXPECT_EQ(rc, error);
            break;
        case extended:
            EXPECT_EQ(rc, -1);
            // Here -1 also lands in ld_errno, so no LDAP result code names the reason.
            EXPECT_EQ(error, -1);
            EXPECT_EQ(id, 12345);
            break;
        }
    }
}
