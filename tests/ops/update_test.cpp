// Add, modify, delete, modify-RDN and rename in their asynchronous,
// synchronous and "_ext" forms against slapd, the argument errors, the
// requests as they go on the wire, ldap_mods_free, and ldap_get_dn on real
// entries.
#include "fake_server.h"
#include "ldap_pdu.h"
#include "ops_servers.h"
#include "ops_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

using namespace ops_test;
using quv::test::FakeLdapServer;
namespace pdu = quv::test::pdu;
using Step = FakeLdapServer::Step;

namespace {

// Binds as the directory's root DN, because the update test needs an identity that may write. The
// result still has to be checked against null before use, as the caller here does with ASSERT_NE.
Session root_session()
{
    return bound(server().host_port(), server().root_dn(), server().root_password());
}

// Waits for the whole response to msgid; its result code, or -1.
int wait_code(LDAP *ld, int msgid)
{
    // The asynchronous calls report failure to send as -1. This has to stop here: ldap_result
    // takes -1 as "any message", so passing it on could wait for, or return, the answer to some
    // other request.
    if (msgid < 0)
        return -1;
    LDAPMessage *res = nullptr;
    // Ten seconds bound the wait, so a server that never answers fails the test instead of hanging
    // it.
    struct timeval limit = {10, 0};
    // Zero means the time ran out and -1 an error; in both cases there is no message to parse or
    // free.
    if (ldap_result(ld, msgid, 1, &limit, &res) <= 0)
        return -1;
    // The final 1 makes ldap_result2error free the message, so res must not be used or freed after
    // this call.
    return ldap_result2error(ld, res, 1);
}

// One way of calling each update: asynchronous (message id), synchronous,
// "_ext" asynchronous (message id through a pointer) and "_ext" synchronous
// where the library has one.
enum class Form { async, sync, ext, ext_sync };

// The text serves both as the trace label and as part of the entry name in the test below, so it
// must differ for each form and contain no character that needs escaping in a DN.
const char *form_name(Form form)
{
    switch (form) {
    case Form::async:
        return "async";
    case Form::sync:
        return "sync";
    case Form::ext:
        return "ext";
    default:
        return "ext_sync";
    }
}

// Sends one add in the chosen form and reduces the outcome to a single result code, so that
// callers compare all forms with the same expectation. -1 means that no result arrived: the
// request was not sent or the wait failed.
int do_add(LDAP *ld, Form form, const std::string &dn, LDAPMod **mods)
{
    int id = -1;
    switch (form) {
    case Form::async:
        return wait_code(ld, ldap_add(ld, dn.c_str(), mods));
    case Form::sync:
        return ldap_add_s(ld, dn.c_str(), mods);
    case Form::ext:
        // The "_ext" call returns its own result code and hands the message id back through id.
        // Only a return of 0 makes the id worth waiting for; another code is reported as -1, not
        // passed on.
        return ldap_add_ext(ld, dn.c_str(), mods, nullptr, nullptr, &id) == 0 ? wait_code(ld, id) : -1;
    default:
        return ldap_add_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
    }
}

// Works like do_add. The mods array is only lent to the library, and the caller's Mods object must
// live until the call returns.
int do_modify(LDAP *ld, Form form, const std::string &dn, LDAPMod **mods)
{
    int id = -1;
    switch (form) {
    case Form::async:
        return wait_code(ld, ldap_modify(ld, dn.c_str(), mods));
    case Form::sync:
        return ldap_modify_s(ld, dn.c_str(), mods);
    case Form::ext:
        return ldap_modify_ext(ld, dn.c_str(), mods, nullptr, nullptr, &id) == 0 ? wait_code(ld, id) : -1;
    default:
        return ldap_modify_ext_s(ld, dn.c_str(), mods, nullptr, nullptr);
    }
}

// Covers three ways of deleting: Form::ext_sync has no case of its own and takes the default
// branch, so it repeats the asynchronous "_ext" call and waits for it.
int do_delete(LDAP *ld, Form form, const std::string &dn)
{
    int id = -1;
    switch (form) {
    case Form::async:
        return wait_code(ld, ldap_delete(ld, dn.c_str()));
    case Form::sync:
        return ldap_delete_s(ld, dn.c_str());
    default:
        return ldap_delete_ext(ld, dn.c_str(), nullptr, nullptr, &id) == 0 ? wait_code(ld, id) : -1;
    }
}

// A new RDN: ldap_modrdn and ldap_modrdn_s for the plain forms, ldap_rename
// without a new superior for the others.
int do_modrdn(LDAP *ld, Form form, const std::string &dn, const std::string &rdn)
{
    int id = -1;
    switch (form) {
    case Form::async:
        return wait_code(ld, ldap_modrdn(ld, dn.c_str(), rdn.c_str(), 1));
    case Form::sync:
        return ldap_modrdn_s(ld, dn.c_str(), rdn.c_str(), 1);
    default:
        return ldap_rename(ld, dn.c_str(), rdn.c_str(), nullptr, 1, nullptr, nullptr, &id) == 0 ? wait_code(ld, id)
                                                                                                 : -1;
    }
}

// Takes a copy, so the caller's list keeps its order. Attribute values form a set in LDAP and a
// server may return them in any order, hence the sorting before a comparison with a fixed list.
std::vector<std::string> sorted(std::vector<std::string> values)
{
    std::sort(values.begin(), values.end());
    return values;
}

TEST(Updates, EveryFormChangesTheDirectory)
{
    Session ld = root_session();
    ASSERT_NE(ld, nullptr);
    const std::string moved_parent = std::string("ou=moved,") + kScratch;
    // The target of the later move has to exist before the loop, since a rename to a missing
    // superior fails. It is shared by the four rounds.
    Mods parent;
    parent.add(LDAP_MOD_ADD, "objectClass", {"organizationalUnit"}).add(LDAP_MOD_ADD, "ou", {"moved"});
    ASSERT_EQ(ldap_add_s(ld.get(), moved_parent.c_str(), parent.get()), LDAP_SUCCESS);

    // Each round takes one entry through its whole life: add, two modifies, a new RDN, a move,
    // delete. Every step relies on the state left by the one before, which is why the steps that
    // change the entry use ASSERT and stop the test at once.
    for (Form form : {Form::async, Form::sync, Form::ext, Form::ext_sync}) {
        SCOPED_TRACE(form_name(form));
        const std::string name = std::string("entry-") + form_name(form);
        const std::string dn = "cn=" + name + "," + kScratch;

        // Add, with string and berval values.
        Mods attrs;
        // The sn value goes as a berval and the others as strings, so one request mixes both
        // kinds. The person class requires cn and sn, so neither can be left out.
        attrs.add(LDAP_MOD_ADD, "objectClass", {"person"})
            .add(LDAP_MOD_ADD, "cn", {name})
            .add(LDAP_MOD_ADD, "sn", {"Surname"}, true)
            .add(LDAP_MOD_ADD, "description", {"one", "two", "three"});
        ASSERT_EQ(do_add(ld.get(), form, dn, attrs.get()), LDAP_SUCCESS);
        EXPECT_EQ(sorted(read_values(ld.get(), dn, "description")), (std::vector<std::string>{"one", "three", "two"}));
        EXPECT_EQ(read_values(ld.get(), dn, "sn"), std::vector<std::string>{"Surname"});
        // The same array is sent a second time. The server must refuse the duplicate DN, which
        // also shows that an error code from the server comes through each form unchanged.
        EXPECT_EQ(do_add(ld.get(), form, dn, attrs.get()), LDAP_ALREADY_EXISTS);

        // Modify: add, delete and replace, each with strings and bervals.
        Mods strings;
        // One request carries four modifications, applied in order and as a unit. The description
        // goes from one, two, three to four, three, two in sorted order: "four" is added and only
        // the value "one" is removed.
        strings.add(LDAP_MOD_ADD, "description", {"four"})
            .add(LDAP_MOD_DELETE, "description", {"one"})
            .add(LDAP_MOD_REPLACE, "sn", {"Replaced"})
            .add(LDAP_MOD_ADD, "telephoneNumber", {"+1 555 0100"});
        ASSERT_EQ(do_modify(ld.get(), form, dn, strings.get()), LDAP_SUCCESS);
        EXPECT_EQ(sorted(read_values(ld.get(), dn, "description")), (std::vector<std::string>{"four", "three", "two"}));
        EXPECT_EQ(read_values(ld.get(), dn, "sn"), std::vector<std::string>{"Replaced"});
        Mods bervals;
        // The explicit length 6 keeps the zero byte and the "x" after it; built from the literal
        // alone, the string would end at "five". Reading all six bytes back shows that berval
        // values are not cut at a zero byte.
        bervals.add(LDAP_MOD_ADD, "description", {std::string("five\0x", 6)}, true)
            .add(LDAP_MOD_DELETE, "description", {"two"}, true)
            .add(LDAP_MOD_REPLACE, "sn", {"Bytes"}, true)
            .add(LDAP_MOD_DELETE, "telephoneNumber", {}, true);
        ASSERT_EQ(do_modify(ld.get(), form, dn, bervals.get()), LDAP_SUCCESS);
        EXPECT_EQ(sorted(read_values(ld.get(), dn, "description")),
                  (std::vector<std::string>{std::string("five\0x", 6), "four", "three"}));
        EXPECT_EQ(read_values(ld.get(), dn, "sn"), std::vector<std::string>{"Bytes"});
        EXPECT_TRUE(read_values(ld.get(), dn, "telephoneNumber").empty());
        Mods missing;
        // The attribute exists but the value does not. LDAP reports this with the same code as a
        // missing attribute.
        missing.add(LDAP_MOD_DELETE, "description", {"never-there"});
        EXPECT_EQ(do_modify(ld.get(), form, dn, missing.get()), LDAP_NO_SUCH_ATTRIBUTE);

        // A new RDN, the old value removed.
        const std::string renamed_dn = "cn=" + name + "-renamed," + kScratch;
        // With the old value removed, cn must hold the new name alone: "entry-sync" becomes
        // "entry-sync-renamed", and the former DN no longer exists.
        ASSERT_EQ(do_modrdn(ld.get(), form, dn, "cn=" + name + "-renamed"), LDAP_SUCCESS);
        EXPECT_FALSE(entry_exists(ld.get(), dn));
        EXPECT_EQ(read_values(ld.get(), renamed_dn, "cn"), std::vector<std::string>{name + "-renamed"});

        // A new superior (ldap_rename only), keeping the old RDN value.
        int id = -1;
        const std::string moved_dn = "cn=" + name + "-moved," + moved_parent;
        // The 0 before the two control arguments keeps the old RDN value. After the move cn holds
        // two values, for example "entry-sync-moved" and "entry-sync-renamed", although the DN
        // shows only the first.
        ASSERT_EQ(ldap_rename(ld.get(), renamed_dn.c_str(), ("cn=" + name + "-moved").c_str(), moved_parent.c_str(), 0,
                              nullptr, nullptr, &id),
                  LDAP_SUCCESS);
        // ldap_rename only sends the request, so the answer has to be collected before the entry
        // is looked up under its new DN.
        ASSERT_EQ(wait_code(ld.get(), id), LDAP_SUCCESS);
        EXPECT_FALSE(entry_exists(ld.get(), renamed_dn));
        EXPECT_EQ(sorted(read_values(ld.get(), moved_dn, "cn")),
                  (std::vector<std::string>{name + "-moved", name + "-renamed"}));

        // Delete.
        ASSERT_EQ(do_delete(ld.get(), form, moved_dn), LDAP_SUCCESS);
        EXPECT_FALSE(entry_exists(ld.get(), moved_dn));
        // Deleting again must fail, which confirms the first delete and shows the error path of
        // each form.
        EXPECT_EQ(do_delete(ld.get(), form, moved_dn), LDAP_NO_SUCH_OBJECT);
    }
    // LDAP deletes only entries without children, so this succeeds only if each round has removed
    // its moved entry.
    EXPECT_EQ(ldap_delete_s(ld.get(), moved_parent.c_str()), LDAP_SUCCESS);
}

TEST(Updates, ArgumentErrors)
{
    Session ld = open_v3(server().host_port());
    // A borrowed handle for the calls below; ld stays responsible for the session.
    LDAP *s = ld.get();
    Mods mods;
    mods.add(LDAP_MOD_ADD, "cn", {"x"});
    // The fields are OID, value and the critical flag. The const_cast is needed because the
    // structure declares the OID as a plain char pointer.
    LDAPControl critical = {const_cast<char *>("1.2.3.4"), {0, nullptr}, 1};
    LDAPControl *critical_list[] = {&critical, nullptr};
    // Starts at a value other than -1, so that the -1 expected at the end of the test must have
    // been written by a library call.
    int id = 7;

    // Message-id forms: -1 with ld_errno 89.
    struct MessageIdCase {
        const char *name;
        // The lambdas capture by reference and run only in the loops below, while s, mods, id and
        // the control list are still in scope.
        std::function<int()> call;
    } message_id_cases[] = {
        {"ldap_add without DN", [&] { return ldap_add(s, nullptr, mods.get()); }},
        {"ldap_add without attributes", [&] { return ldap_add(s, "cn=x,o=example", nullptr); }},
        {"ldap_delete without DN", [&] { return ldap_delete(s, nullptr); }},
        {"ldap_modify without DN", [&] { return ldap_modify(s, nullptr, mods.get()); }},
        {"ldap_modify without mods", [&] { return ldap_modify(s, "cn=x,o=example", nullptr); }},
        {"ldap_modrdn without DN", [&] { return ldap_modrdn(s, nullptr, "cn=y", 1); }},
        {"ldap_modrdn without new RDN", [&] { return ldap_modrdn(s, "cn=x,o=example", nullptr, 1); }},
    };
    for (const auto &c : message_id_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), -1);
        EXPECT_EQ(ldap_get_errno(s), LDAP_PARAM_ERROR);
    }

    // Result-code forms.
    struct CodeCase {
        const char *name;
        std::function<int()> call;
        // The expected codes differ by function. A critical client control gives 12 from
        // ldap_add_ext but 89 from modify, delete and rename; a null session gives 1 from modify,
        // delete and rename but 82 from the extended operation. With both a null session and no
        // new RDN, ldap_rename gives 89, so the argument is checked first.
        int expected;
    } code_cases[] = {
        {"ldap_add_ext without DN", [&] { return ldap_add_ext(s, nullptr, mods.get(), nullptr, nullptr, &id); }, 89},
        {"ldap_add_ext without msgidp", [&] { return ldap_add_ext(s, "cn=x", mods.get(), nullptr, nullptr, nullptr); },
         89},
        {"ldap_add_ext with a critical client control",
         [&] { return ldap_add_ext(s, "cn=x", mods.get(), nullptr, critical_list, &id); }, 12},
        {"ldap_add_ext_s without attributes", [&] { return ldap_add_ext_s(s, "cn=x", nullptr, nullptr, nullptr); },
         89},
        {"ldap_add_s without DN", [&] { return ldap_add_s(s, nullptr, mods.get()); }, 89},
        {"ldap_modify_ext without msgidp",
         [&] { return ldap_modify_ext(s, "cn=x", mods.get(), nullptr, nullptr, nullptr); }, 89},
        {"ldap_modify_ext with a critical client control",
         [&] { return ldap_modify_ext(s, "cn=x", mods.get(), nullptr, critical_list, &id); }, 89},
        {"ldap_modify_ext without a session",
         [&] { return ldap_modify_ext(nullptr, "cn=x", mods.get(), nullptr, nullptr, &id); }, 1},
        {"ldap_modify_ext_s without mods", [&] { return ldap_modify_ext_s(s, "cn=x", nullptr, nullptr, nullptr); },
         89},
        {"ldap_delete_ext without DN", [&] { return ldap_delete_ext(s, nullptr, nullptr, nullptr, &id); }, 89},
        {"ldap_delete_ext with a critical client control",
         [&] { return ldap_delete_ext(s, "cn=x", nullptr, critical_list, &id); }, 89},
        {"ldap_delete_ext without a session", [&] { return ldap_delete_ext(nullptr, "cn=x", nullptr, nullptr, &id); },
         1},
        {"ldap_rename without new RDN, no session",
         [&] { return ldap_rename(nullptr, "cn=x", nullptr, nullptr, 1, nullptr, nullptr, &id); }, 89},
        {"ldap_rename without a session",
         [&] { return ldap_rename(nullptr, "cn=x", "cn=y", nullptr, 1, nullptr, nullptr, &id); }, 1},
        {"ldap_rename without msgidp",
         [&] { return ldap_rename(s, "cn=x", "cn=y", nullptr, 1, nullptr, nullptr, nullptr); }, 89},
        {"ldap_rename with a critical client control",
         [&] { return ldap_rename(s, "cn=x", "cn=y", nullptr, 1, nullptr, critical_list, &id); }, 89},
        {"ldap_extended_operation without OID",
         [&] { return ldap_extended_operation(s, nullptr, nullptr, nullptr, nullptr, &id); }, 89},
        {"ldap_extended_operation without msgidp",
         [&] { return ldap_extended_operation(s, "1.2.3", nullptr, nullptr, nullptr, nullptr); }, 89},
        {"ldap_extended_operation without a session",
         [&] { return ldap_extended_operation(nullptr, "1.2.3", nullptr, nullptr, nullptr, &id); }, 82},
    };
    for (const auto &c : code_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.call(), c.expected);
    }
    char *oid = nullptr;
    struct berval *data = nullptr;
    // The synchronous extended operation needs both output pointers. Each of the two calls leaves
    // out one of them, and each is refused.
    EXPECT_EQ(ldap_extended_operation_s(s, "1.2.3", nullptr, nullptr, nullptr, nullptr, &data), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(s), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_extended_operation_s(s, "1.2.3", nullptr, nullptr, nullptr, &oid, nullptr), LDAP_PARAM_ERROR);

    // The synchronous forms refuse missing arguments before looking at the
    // session: ld_errno keeps the previous code.
    ASSERT_EQ(ldap_set_error_info(s, LDAP_NO_SUCH_OBJECT, nullptr, nullptr), 0);
    EXPECT_EQ(ldap_delete_s(s, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_modify_s(s, nullptr, mods.get()), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_modrdn_s(s, "cn=x", nullptr, 1), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_errno(s), LDAP_NO_SUCH_OBJECT);
    // With both the session and the DN missing, the complaint is about the argument, which
    // confirms the order of the checks.
    EXPECT_EQ(ldap_delete_s(nullptr, nullptr), LDAP_PARAM_ERROR);

    // Nothing was sent by any of them: the session never connected.
    EXPECT_EQ(s->ld_connected, 0);

    // Controls need version 3.
    Session v2(ldap_init(server().host_port().c_str(), 0));
    int version = LDAP_VERSION2;
    ldap_set_option(v2.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    // The critical flag is 0, so a refusal can come only from the protocol version and not from a
    // control that must be understood.
    LDAPControl plain = {const_cast<char *>("1.2.3.4"), {0, nullptr}, 0};
    LDAPControl *plain_list[] = {&plain, nullptr};
    EXPECT_EQ(ldap_add_ext(v2.get(), "cn=x", mods.get(), plain_list, nullptr, &id), LDAP_PARAM_ERROR);
    // The failed call also resets the message id, so a caller that ignores the return code does
    // not go on with an old id.
    EXPECT_EQ(id, -1);
}

// The requests as they reach a server: the fake server answers every update
// with success and records what it received.
TEST(Updates, RequestsOnTheWire)
{
    // The script is keyed by request type, so the single ModifyDN entry serves both renames. Each
    // answer uses the response tag that belongs to its request and result code 0.
    FakeLdapServer fake({Step::answer({{pdu::kModifyRequest, {pdu::message(1, pdu::result_operation(0x67, 0))}},
                                       {pdu::kModifyDNRequest, {pdu::message(1, pdu::result_operation(0x6d, 0))}},
                                       {pdu::kDelRequest, {pdu::message(1, pdu::result_operation(0x6b, 0))}},
                                       {pdu::kAddRequest, {pdu::message(1, pdu::result_operation(0x69, 0))}}})});
    Session ld = open_v3(fake.host_port());
    Mods replace;
    // Three bytes with a zero in the middle and 0xff at the end: a C string would stop after "a",
    // so the value has to go as a berval.
    replace.add(LDAP_MOD_REPLACE, "sn", {std::string("a\0\xff", 3)}, true);
    ASSERT_EQ(ldap_modify_s(ld.get(), "cn=e", replace.get()), LDAP_SUCCESS);
    ASSERT_EQ(ldap_delete_s(ld.get(), "cn=e"), LDAP_SUCCESS);
    int id = -1;
    // The order of the calls matters from here to the end, because the expected bytes contain the
    // message ids 1 to 5.
    ASSERT_EQ(ldap_rename(ld.get(), "cn=e", "cn=f", "o=p", 1, nullptr, nullptr, &id), LDAP_SUCCESS);
    ASSERT_EQ(wait_code(ld.get(), id), LDAP_SUCCESS);
    ASSERT_EQ(ldap_rename(ld.get(), "cn=e", "cn=f", nullptr, 0, nullptr, nullptr, &id), LDAP_SUCCESS);
    ASSERT_EQ(wait_code(ld.get(), id), LDAP_SUCCESS);
    Mods attrs;
    // The replace operation is chosen on purpose for an add: if the library sent it, an extra
    // element would show up in the bytes compared below.
    attrs.add(LDAP_MOD_REPLACE, "cn", {"x", "y"});
    ASSERT_EQ(ldap_add_s(ld.get(), "cn=x", attrs.get()), LDAP_SUCCESS);
    // Five requests have been made: modify, delete, two renames and add. Without this check the
    // indexes up to 4 below could run past the end of the list.
    ASSERT_TRUE(fake.wait_for_pdus(0, 5, std::chrono::seconds(5)));
    auto pdus = fake.received_pdus(0);
    // Removes the spaces from the hex dump, so that the expected text can be written as one run of
    // digits.
    auto bare = [](const pdu::Bytes &bytes) {
        std::string text = pdu::to_hex(bytes);
        text.erase(std::remove(text.begin(), text.end(), ' '), text.end());
        return text;
    };
    // modify: operation 2 (replace) and the value bytes unchanged.
    EXPECT_EQ(bare(pdus[0]), "301f020101661a0404636e3d65301230100a0102300b0402736e310504036100ff");
    // delete: the DN is the whole operation.
    EXPECT_EQ(bare(pdus[1]), "30090201024a04636e3d65");
    // rename with a new superior: [0] after the flag; without: three fields.
    EXPECT_EQ(bare(pdus[2]), "30190201036c140404636e3d650404636e3d660101ff80036f3d70");
    EXPECT_EQ(bare(pdus[3]), "30140201046c0f0404636e3d650404636e3d66010100");
    // add: the modification's operation is not sent.
    EXPECT_EQ(bare(pdus[4]), "301b02010568160404636e3d78300e300c0402636e3106040178040179");
}

// Builds by hand what a caller would pass. Everything comes from calloc or strdup, since
// ldap_mods_free releases the records, the type names and the values one by one. The test has no
// expectation of its own: a wrong release shows as a crash or in a memory checker.
TEST(Updates, ModsFreeReleasesEverything)
{
    // A null array is accepted, even with freemods 1.
    ldap_mods_free(nullptr, 1);
    // Three slots for two records: calloc leaves the last one null, which ends the list. The value
    // arrays below get their terminators the same way.
    auto **mods = static_cast<LDAPMod **>(std::calloc(3, sizeof(LDAPMod *)));
    mods[0] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
    mods[0]->mod_op = LDAP_MOD_ADD;
    mods[0]->mod_type = strdup("cn");
    mods[0]->mod_values = static_cast<char **>(std::calloc(3, sizeof(char *)));
    mods[0]->mod_values[0] = strdup("a");
    mods[0]->mod_values[1] = strdup("b");
    mods[1] = static_cast<LDAPMod *>(std::calloc(1, sizeof(LDAPMod)));
    // LDAP_MOD_BVALUES tells the library that the value list holds berval pointers. It has to
    // match the member filled in below, because both kinds of list share one union.
    mods[1]->mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mods[1]->mod_type = strdup("sn");
    mods[1]->mod_bvalues = static_cast<struct berval **>(std::calloc(2, sizeof(struct berval *)));
    mods[1]->mod_bvalues[0] = static_cast<struct berval *>(std::calloc(1, sizeof(struct berval)));
    mods[1]->mod_bvalues[0]->bv_val = strdup("xyz");
    // The length leaves out the terminator that strdup adds.
    mods[1]->mod_bvalues[0]->bv_len = 3;
    // The records go, the array stays with freemods 0.
    ldap_mods_free(mods, 0);
    // Ends the list at its first slot, so the second call finds no records and releases only the
    // array. Without this it could follow pointers to records that are already gone.
    mods[0] = nullptr;
    ldap_mods_free(mods, 1);
}

// Reads DNs from entries that a real server encoded, then checks that reading one leaves the entry
// usable and how missing arguments are reported.
TEST(EntryDn, ReadsTheDnOfRealEntries)
{
    Session ld = open_v3(server().host_port());
    LDAPMessage *raw = nullptr;
    ASSERT_EQ(ldap_search_s(ld.get(), "ou=people,o=example", LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0, &raw),
              LDAP_SUCCESS);
    // Takes over the message, so the entries below stay valid as long as res does.
    Result res(raw);
    std::vector<std::string> dns = entry_dns(ld.get(), res.get());
    // The server may return entries in any order, so the names are sorted before the comparison.
    std::sort(dns.begin(), dns.end());
    EXPECT_EQ(dns, (std::vector<std::string>{"uid=alice,ou=people,o=example", "uid=bob,ou=people,o=example",
                                             "uid=carol,ou=people,o=example", "uid=dave,ou=people,o=example",
                                             "uid=jose,ou=people,o=example", "uid=special,ou=people,o=example"}));
    // The entry can still be read from its start, and read again.
    LDAPMessage *first = ldap_first_entry(ld.get(), res.get());
    std::string dn = dn_of(ld.get(), first);
    // ldap_get_dn has to work on its own read position. If it moved the entry's, the second read
    // or the attribute lookup below would start in the wrong place.
    EXPECT_EQ(dn_of(ld.get(), first), dn);
    EXPECT_FALSE(values_of(ld.get(), first, "uid").empty());
    // Checked before the failing calls that follow, since the first of them sets ld_errno to a
    // parameter error.
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SUCCESS);

    EXPECT_EQ(ldap_get_dn(ld.get(), nullptr), nullptr);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PARAM_ERROR);
    // Without a session there is nowhere to store an error code, so the null return is the only
    // sign of failure.
    EXPECT_EQ(ldap_get_dn(nullptr, first), nullptr);
}

} // namespace
