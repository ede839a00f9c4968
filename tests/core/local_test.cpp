// What needs no server: session creation and its environment, the options in
// both argument forms, handle validation, the filter encoder's bytes, the
// control machinery and the bounds of the descriptor sets.
#include "core_test_util.h"
#include "small_stack.h"

#include <gtest/gtest.h>

#include <libldap/internal.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netdb.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using core_test::Session;

// Gives two lower-case digits for each byte with one space between bytes, so a3 07 becomes "a3 07"
// and a length of 0 gives an empty string. The expected strings in the control and filter tests
// must keep exactly this form.
std::string hex_of(const char *data, size_t length)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; i++) {
        if (i != 0)
            out += ' ';
        out += digits[(static_cast<unsigned char>(data[i]) >> 4) & 0xF];
        out += digits[static_cast<unsigned char>(data[i]) & 0xF];
    }
    return out;
}

// ---- Session creation ------------------------------------------------------------

// The library sets TISDIR with a copy the environment owns itself, so a
// test takes the variable away again with unsetenv alone.
bool library_made_tisdir = false;

// Looks at the variable on both sides of ldap_init, so the flag becomes true only when this one
// call turned an unset TISDIR into a set one. A value that was there before leaves it false.
Session init_noting_tisdir()
{
    bool unset_before = getenv("TISDIR") == nullptr;
    Session ld(ldap_init("h", 0));
    library_made_tisdir = unset_before && getenv("TISDIR") != nullptr;
    return ld;
}

void unset_library_tisdir()
{
    unsetenv("TISDIR");
    library_made_tisdir = false;
}

TEST(LocalSession, TisdirDefault)
{
    unsetenv("OXR_LDAP_HOME");
    // Whether or not TISDIR was set when the test began, it is unset once the helper below has
    // run. The second session then has to set it afresh while the first is still open, which shows
    // that the default is applied at each creation and not once per process.
    Session first = init_noting_tisdir();
    unset_library_tisdir();
    Session a = init_noting_tisdir();
    ASSERT_NE(getenv("TISDIR"), nullptr);
    EXPECT_STREQ(getenv("TISDIR"), QUV_INSTALL_PREFIX);
    unset_library_tisdir();
    // With TISDIR unset again, OXR_LDAP_HOME takes precedence over the install prefix checked
    // above.
    setenv("OXR_LDAP_HOME", "/srv/ldap-home", 1);
    Session b = init_noting_tisdir();
    EXPECT_STREQ(getenv("TISDIR"), "/srv/ldap-home");
    unset_library_tisdir();
    // A value already set is kept.
    setenv("TISDIR", "/elsewhere", 1);
    // OXR_LDAP_HOME is still set here, so the result shows that an existing TISDIR wins over it as
    // well.
    Session c = init_noting_tisdir();
    EXPECT_STREQ(getenv("TISDIR"), "/elsewhere");
    unsetenv("OXR_LDAP_HOME");
}

TEST(LocalSession, InitDefaultsAndHostArguments)
{
    Session ld(ldap_init("some.host", 0));
    ASSERT_NE(ld, nullptr);
    // Compares exactly eight bytes, so nothing is assumed about a terminator after the marker.
    EXPECT_EQ(std::memcmp(ld->ld_eyecatcher, "LDAP HDL", 8), 0);
    EXPECT_EQ(ld->ld_defport, LDAP_PORT);
    EXPECT_STREQ(ld->ld_defhost, "some.host");
    // Creating a session only records the host and port. No connection is made yet, which is why
    // the made-up host name does no harm.
    EXPECT_EQ(ld->ld_connected, 0);
    EXPECT_EQ(ld->ld_options, LDAP_BITOPT_REFERRALS);
    EXPECT_EQ(ld->ld_refhoplimit, 10);
    EXPECT_EQ(ld->ld_utf8, 1);
    EXPECT_EQ(ld->ld_sasl_option, 1);

    Session local(ldap_init(nullptr, 1389));
    ASSERT_NE(local, nullptr);
    // The buffer is zeroed and gethostname is told one byte less than its size, so the name is
    // terminated even when it is cut to 64 characters.
    char name[65] = {};
    gethostname(name, sizeof(name) - 1);
    EXPECT_STREQ(local->ld_defhost, name);
    EXPECT_EQ(local->ld_defport, 1389);

    // An empty or all-blank host is an error, while the null pointer used above stands for the
    // local host name.
    EXPECT_EQ(ldap_init("", 389), nullptr);
    EXPECT_EQ(ldap_init("   ", 389), nullptr);
    EXPECT_EQ(ldap_unbind(nullptr), 0);
}

TEST(LocalSession, InvalidHandlesAreRefusedWithoutLocking)
{
    // The block has the full size of a session, so reading any field stays within it, but its
    // bytes are all 'x' and cannot match the "LDAP HDL" marker. A call that used the handle before
    // checking the marker would take those bytes for pointers and locks.
    std::vector<char> junk(sizeof(LDAP), 'x');
    LDAP *bad = reinterpret_cast<LDAP *>(junk.data());
    int value = 0;
    EXPECT_EQ(ldap_get_option(bad, LDAP_OPT_SIZELIMIT, &value), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_set_option(bad, LDAP_OPT_SIZELIMIT, &value), LDAP_PARAM_ERROR);
    // Calls that normally return a message id or a result type report a bad handle as -1. The
    // others return LDAP_PARAM_ERROR itself.
    EXPECT_EQ(ldap_search(bad, "", 0, "(a=b)", nullptr, 0), -1);
    EXPECT_EQ(ldap_simple_bind_s(bad, nullptr, nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_unbind(bad), LDAP_PARAM_ERROR);
    LDAPMessage *res = nullptr;
    EXPECT_EQ(ldap_result(bad, -1, 0, nullptr, &res), -1);
    EXPECT_EQ(ldap_first_entry(nullptr, nullptr), nullptr);
}

TEST(LocalSession, TenThousandSessionsAtOnce)
{
    // A session holds no process-wide resource of which a process has only
    // a few (per-thread data keys, descriptors): a host may keep thousands.
    constexpr int kSessions = 10000;
    std::vector<Session> sessions;
    sessions.reserve(kSessions);
    for (int i = 0; i < kSessions; i++) {
        sessions.emplace_back(ldap_init("h", 389));
        ASSERT_NE(sessions.back(), nullptr) << "session " << i;
    }
    pthread_key_t key;
    // Made while all the sessions are still open. Had each taken a key of its own, the process
    // limit, 1024 with glibc, would have been reached long before 10000.
    ASSERT_EQ(pthread_key_create(&key, nullptr), 0) << "the process has no per-thread data key left";
    pthread_key_delete(key);
    int size = 0;
    // The assignment yields size itself, so its address is passed after 7 has been stored. Reading
    // the first session must then replace that 7 with 0, which shows that a limit set on one
    // session does not reach another.
    EXPECT_EQ(ldap_set_option(sessions.back().get(), LDAP_OPT_SIZELIMIT, &(size = 7)), LDAP_SUCCESS);
    EXPECT_EQ(ldap_get_option(sessions.front().get(), LDAP_OPT_SIZELIMIT, &size), LDAP_SUCCESS);
    EXPECT_EQ(size, 0);
}

// ---- Options -----------------------------------------------------------------------

TEST(LocalOptions, NumericOptionsInBothForms)
{
    struct Case {
        int option;
        int value;
        // Serves both as the return code and as the session's error number; 89 is
        // LDAP_PARAM_ERROR. Several pairs sit on either side of a limit: 3 is accepted for
        // LDAP_OPT_DEREF and 4 is not, 86400 for LDAP_OPT_SSL_TIMEOUT and 86401 is not.
        int expected;
    } cases[] = {
        {LDAP_OPT_SIZELIMIT, 100, 0},   {LDAP_OPT_SIZELIMIT, -1, 89}, {LDAP_OPT_TIMELIMIT, 30, 0},
        {LDAP_OPT_TIMELIMIT, -5, 89},   {LDAP_OPT_DEREF, 3, 0},       {LDAP_OPT_DEREF, 4, 89},
        {LDAP_OPT_RESTART, 1, 0},       {LDAP_OPT_RESTART, 2, 89},    {LDAP_OPT_REFHOPLIMIT, 0, 0},
        {LDAP_OPT_REFHOPLIMIT, -1, 89}, {LDAP_OPT_DEBUG, 65535, 0},   {LDAP_OPT_DEBUG, 70000, 89},
        {LDAP_OPT_SSL_TIMEOUT, 86400, 0}, {LDAP_OPT_SSL_TIMEOUT, 86401, 89},
        {LDAP_OPT_REFERRAL_HOP_LIMIT, 7, 0}, {LDAP_OPT_SASL_OPTION, 3, 0}, {LDAP_OPT_SASL_OPTION, 1, 89},
    };
    for (int version : {3, 2}) {
        for (const Case &c : cases) {
            SCOPED_TRACE("version " + std::to_string(version) + " option " + std::to_string(c.option) + " value " +
                         std::to_string(c.value));
            // A new session for each case keeps the error number and the earlier value free of
            // what the case before it did.
            Session ld(ldap_init("h", 0));
            // Must come before the option is set, because the version decides how the argument of
            // the later call is read.
            ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version), 0);
            int before = -1;
            ASSERT_EQ(ldap_get_option(ld.get(), c.option, &before), 0);
            // A version 3 session takes the address of the number, a version 2 session the number
            // itself carried in the pointer. For a limit of 100 that is &c.value in the first form
            // and the pointer value 100 in the second. Mixing the forms would make the library
            // store an address as a number or read memory at address 100.
            int rc = version == 3 ? ldap_set_option(ld.get(), c.option, &c.value)
                                  : ldap_set_option(ld.get(), c.option, reinterpret_cast<void *>(
                                                                            static_cast<intptr_t>(c.value)));
            EXPECT_EQ(rc, c.expected);
            EXPECT_EQ(ldap_get_errno(ld.get()), c.expected);
            int after = -1;
            ASSERT_EQ(ldap_get_option(ld.get(), c.option, &after), 0);
            // A refused value must leave the option as it was: after trying -1 for the size limit,
            // the value read before the call comes back.
            EXPECT_EQ(after, c.expected == 0 ? c.value : before);
        }
    }
    // Takes no session handle. The table has just set the level to 65535, and this puts it back to
    // 0 for the tests that follow.
    ldap_set_debug_level(0);
    Session ld(ldap_init("h", 0));
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, nullptr), LDAP_PARAM_ERROR);
}

TEST(LocalOptions, VersionOnOffAndOtherOptions)
{
    Session ld(ldap_init("h", 0));
    // A refused version leaves the session at 3, so the pointer form stays in force for the rest
    // of this test.
    int four = 4;
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &four), LDAP_PARAM_ERROR);
    int version = 0;
    ldap_get_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
    EXPECT_EQ(version, 3);

    // Starts at a value that is neither on nor off, so the first 0 read back must have been
    // written by the call. The on and off constants are passed as they are, not by address, even
    // though this is a version 3 session.
    int on = -1;
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), 0);
    ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &on);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_ON), 0);
    ldap_get_option(ld.get(), LDAP_OPT_REFERRALS, &on);
    EXPECT_EQ(on, 1);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_UTF8_IO, LDAP_OPT_OFF), 0);
    ldap_get_option(ld.get(), LDAP_OPT_UTF8_IO, &on);
    EXPECT_EQ(on, 0);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_STORED_FLAG, LDAP_OPT_ON), 0);
    ldap_get_option(ld.get(), LDAP_OPT_STORED_FLAG, &on);
    EXPECT_EQ(on, 1);

    // Strings are handed out for the caller to keep, and each one received here is given back with
    // ldap_memfree.
    char *host = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &host), 0);
    EXPECT_STREQ(host, "h");
    ldap_memfree(host);
    // A pointer that is not null and must never be followed. Only the call can turn it into the
    // null expected for a session that has no error text.
    char *text = reinterpret_cast<char *>(1);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_ERROR_STRING, &text), 0);
    EXPECT_EQ(text, nullptr);
    // Reading the cipher before one is set is an error and not a null string; after the set below,
    // the same call succeeds.
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SSL_CIPHER, &text), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, "AES256"), 0);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SSL_CIPHER, &text), 0);
    EXPECT_STREQ(text, "AES256");
    ldap_memfree(text);

    // Without a secure connection the SSL state leaves the value alone.
    int state = 77;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SSL, &state), 0);
    EXPECT_EQ(state, 77);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SSL_SECURE_CONNECTION, &state), 0);
    EXPECT_EQ(state, 77);
    // The numbers 15, 56, 57 and 999 are in this list and in the next, so they can be neither set
    // nor read. 64 is only in the second list, and numbers such as 10 or 55 are checked only for
    // setting.
    for (int unsettable : {10, 11, 15, 20, 21, 48, 49, 50, 51, 55, 56, 57, 69, 999})
        EXPECT_EQ(ldap_set_option(ld.get(), unsettable, &state), LDAP_PARAM_ERROR) << unsettable;
    for (int unknown : {15, 56, 57, 64, 999})
        EXPECT_EQ(ldap_get_option(ld.get(), unknown, &state), LDAP_PARAM_ERROR) << unknown;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SIZELIMIT, nullptr), LDAP_PARAM_ERROR);

    auto proc = [](LDAP *, char **, char **, int *, int) { return 0; };
    // The lambda captures nothing and so converts to a plain function pointer. That conversion
    // needs a typed variable, since a lambda object cannot be cast to void * directly. The set
    // call takes the function pointer itself, the get call the address of a variable to receive
    // it.
    LDAP_REBINDPROC_CALLBACK *set = proc;
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void *>(set)), 0);
    LDAP_REBINDPROC_CALLBACK *got = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REBIND_FN, &got), 0);
    EXPECT_EQ(got, set);
}

TEST(LocalOptions, ApiInfoAndDefaultHandle)
{
    int version = 0;
    EXPECT_EQ(ldap_get_option(nullptr, LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    EXPECT_EQ(version, 3);
    int limit = 5;
    // The null handle is one default handle shared by the process, and the limit of 5 stays on it
    // after this test. The table of default values in the next test does not list
    // LDAP_OPT_SIZELIMIT.
    EXPECT_EQ(ldap_set_option(nullptr, LDAP_OPT_SIZELIMIT, &limit), 0);
    // Sessions do not copy the default handle.
    Session ld(ldap_init("h", 0));
    int got = -1;
    ldap_get_option(ld.get(), LDAP_OPT_SIZELIMIT, &got);
    EXPECT_EQ(got, 0);

    LDAPAPIInfo info = {};
    // The option call takes the address of a pointer, and the library fills the caller's own
    // structure through it.
    LDAPAPIInfo *pinfo = &info;
    info.ldapai_info_version = 0;
    // A structure with the wrong version is refused, but the call stores the version it supports,
    // 1, in it. The same call repeated without any change therefore succeeds. The feature query
    // below is likewise refused once and then accepted.
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_API_INFO, &pinfo), LDAP_PARAM_ERROR);
    EXPECT_EQ(info.ldapai_info_version, 1);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_API_INFO, &pinfo), 0);
    EXPECT_EQ(info.ldapai_api_version, 2004);
    EXPECT_EQ(info.ldapai_protocol_version, 3);
    EXPECT_STREQ(info.ldapai_vendor_name, "Quvanta Systems Corp.");
    EXPECT_EQ(info.ldapai_vendor_version, 510);
    LDAPAPIFeatureInfo feature = {};
    LDAPAPIFeatureInfo *pfeature = &feature;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_API_FEATURE_INFO, &pfeature), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_API_FEATURE_INFO, &pfeature), 0);
    EXPECT_EQ(feature.ldapaif_name, nullptr);
}

TEST(LocalOptions, DefaultHandleIsZeroButForItsFourDefaults)
{
    // The null handle starts all zero, then chasing on, version 3 and a hop
    // limit of 10; it does not take a new session's settings.
    struct Case {
        int option;
        int value;
    } cases[] = {
        {LDAP_OPT_REFERRALS, 1}, {LDAP_OPT_PROTOCOL_VERSION, 3}, {LDAP_OPT_REFHOPLIMIT, 10},
        {LDAP_OPT_UTF8_IO, 0},   {LDAP_OPT_SASL_OPTION, 0},      {LDAP_OPT_DEREF, 0},
        {LDAP_OPT_TIMELIMIT, 0}, {LDAP_OPT_RESTART, 0},          {LDAP_OPT_STORED_FLAG, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.option);
        // A start value of -1 occurs nowhere in the table, so an option that is not written shows
        // up. The UTF-8 and SASL rows expect 0 where a new session has 1.
        int value = -1;
        EXPECT_EQ(ldap_get_option(nullptr, c.option, &value), LDAP_SUCCESS);
        EXPECT_EQ(value, c.value);
    }
}

TEST(LocalOptions, ControlListsAreCopied)
{
    Session ld(ldap_init("h", 0));
    // The fields are the OID, the value as length and pointer, and the criticality. Both controls
    // live on the stack and point to literals, so releasing the list read back works only if the
    // library made copies.
    LDAPControl first = {const_cast<char *>("1.2.3"), {3, const_cast<char *>("abc")}, 0};
    LDAPControl second = {const_cast<char *>("1.2.4"), {0, nullptr}, 1};
    LDAPControl *list[] = {&first, &second, nullptr};
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, list), 0);
    LDAPControl **copy = nullptr;
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &copy), 0);
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy[0]->ldctl_oid, "1.2.3");
    EXPECT_EQ(copy[0]->ldctl_value.bv_len, 3u);
    // The copy holds one zero byte beyond the counted length: three bytes of "abc" at 0 to 2, the
    // terminator at 3.
    EXPECT_EQ(copy[0]->ldctl_value.bv_val[3], '\0');
    EXPECT_EQ(copy[1]->ldctl_iscritical, 1);
    // A control without a value keeps its null pointer, so it stays distinct from one with an
    // empty value.
    EXPECT_EQ(copy[1]->ldctl_value.bv_val, nullptr);
    EXPECT_EQ(copy[2], nullptr);
    ldap_controls_free(copy);
    // A critical client control is refused.
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_CLIENT_CONTROLS, list), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    // A null list removes the stored controls, and reading them then succeeds with a null list.
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, nullptr), 0);
    EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &copy), 0);
    EXPECT_EQ(copy, nullptr);
}

// ---- Controls -----------------------------------------------------------------------

TEST(LocalControls, ListHandlingAndWireForm)
{
    LDAPControl *a = nullptr;
    LDAPControl *b = nullptr;
    ASSERT_EQ(ldap_build_control(&a, "1.1", 2, "\x01\x02", 1), 0);
    ASSERT_EQ(ldap_alloc_control(&b), 0);
    // The OID is put on the heap because it goes with the control when the list is released at the
    // end.
    b->ldctl_oid = strdup("1.2");
    // The list starts as null and is grown by ldap_add_control, which stores the given pointers
    // themselves and keeps a null entry at the end. The controls now belong to the list.
    LDAPControl **list = nullptr;
    EXPECT_EQ(ldap_add_control(a, &list), 0);
    EXPECT_EQ(ldap_add_control(b, &list), 0);
    ASSERT_NE(list, nullptr);
    EXPECT_EQ(list[0], a);
    EXPECT_EQ(list[1], b);
    EXPECT_EQ(list[2], nullptr);

    BerElement *ber = ber_alloc_t(LBER_USE_DER);
    EXPECT_EQ(put_ctrls_into_ber(ber, list), 0);
    // The outer length 18 is 24 bytes: 2 + 12 for the first control and 2 + 8 for the second.
    // Criticality is written even when it is false, as the closing 01 01 00 shows, while a control
    // without a value gets no value element at all.
    EXPECT_EQ(hex_of(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf)),
              "a0 18 30 0c 04 03 31 2e 31 01 01 ff 04 02 01 02 30 08 04 03 31 2e 32 01 01 00");
    // Read back.
    ber->ber_end = ber->ber_ptr;
    // Only after the end has been taken from the write position may that position go back to the
    // start. The other way round, the element would look empty to the reader.
    ber->ber_ptr = ber->ber_buf;
    LDAPControl **read = nullptr;
    EXPECT_EQ(get_ctrls_from_ber(ber, &read), 0);
    ASSERT_NE(read, nullptr);
    EXPECT_STREQ(read[0]->ldctl_oid, "1.1");
    EXPECT_EQ(read[0]->ldctl_iscritical, 1);
    EXPECT_EQ(read[0]->ldctl_value.bv_len, 2u);
    EXPECT_STREQ(read[1]->ldctl_oid, "1.2");
    EXPECT_EQ(read[1]->ldctl_iscritical, 0);
    EXPECT_EQ(read[2], nullptr);
    ldap_controls_free(read);
    ber_free(ber, 1);

    EXPECT_EQ(ldap_remove_control(a, &list, 1), 0);
    // The entry behind the removed one moves up and the null end moves with it, so the list stays
    // without gaps and can be released as usual.
    EXPECT_EQ(list[0], b);
    EXPECT_EQ(list[1], nullptr);
    ldap_controls_free(list);

    // Nothing is written for an empty list.
    ber = ber_alloc_t(LBER_USE_DER);
    LDAPControl *empty[] = {nullptr};
    EXPECT_EQ(put_ctrls_into_ber(ber, empty), 0);
    EXPECT_EQ(put_ctrls_into_ber(ber, nullptr), 0);
    EXPECT_EQ(ber->ber_ptr, ber->ber_buf);
    ber_free(ber, 1);
}

TEST(LocalControls, MalformedControlsAreRefused)
{
    struct Case {
        const char *name;
        // Built with an explicit length because the bytes may hold a zero: "\x04\x00" would
        // otherwise end after one byte.
        std::string bytes;
        // 84 is LDAP_DECODING_ERROR. In the case of a length past the end, the inner sequence
        // claims 9 bytes where 3 follow. The last case begins with 04 instead of the a0 that marks
        // controls, which counts as having none and not as an error.
        int expected;
        int count;
    } cases[] = {
        {"only an OID", std::string("\xa0\x05\x30\x03\x04\x01\x31", 7), 0, 1},
        {"criticality after the value", std::string("\xa0\x0b\x30\x09\x04\x01\x31\x04\x01\x78\x01\x01\xff", 13), 84, 0},
        {"two values", std::string("\xa0\x0b\x30\x09\x04\x01\x31\x04\x01\x78\x04\x01\x79", 13), 84, 0},
        {"an unknown element", std::string("\xa0\x08\x30\x06\x04\x01\x31\x02\x01\x05", 10), 84, 0},
        {"a length past the end", std::string("\xa0\x05\x30\x09\x04\x01\x31", 7), 84, 0},
        {"no controls", std::string("\x04\x00", 2), 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        struct berval bv = {c.bytes.size(), const_cast<char *>(c.bytes.data())};
        BerElement *ber = ber_init(&bv);
        LDAPControl **ctrls = nullptr;
        EXPECT_EQ(get_ctrls_from_ber(ber, &ctrls), c.expected);
        // Counting accepts a null list. A refused input must give 0 here, so controls read before
        // the error are not handed back.
        int n = 0;
        while (ctrls != nullptr && ctrls[n] != nullptr)
            n++;
        EXPECT_EQ(n, c.count);
        if (c.count == 1) {
            // An element left out of the encoding gets its default: not critical, and a null
            // value.
            EXPECT_EQ(ctrls[0]->ldctl_iscritical, 0);
            EXPECT_EQ(ctrls[0]->ldctl_value.bv_val, nullptr);
        }
        ldap_controls_free(ctrls);
        ber_free(ber, 1);
    }
}

TEST(LocalControls, RequestControlCheck)
{
    Session ld(ldap_init("h", 0));
    LDAPControl critical = {const_cast<char *>("1.2.3"), {0, nullptr}, 1};
    LDAPControl *list[] = {&critical, nullptr};
    LDAPControl **server = nullptr;
    // Both lists are passed by address. The same critical control is refused as a client control
    // here and accepted as a server control below.
    LDAPControl **client = list;
    EXPECT_EQ(verify_and_set_request_controls(ld.get(), &server, &client), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
    client = nullptr;
    server = list;
    EXPECT_EQ(verify_and_set_request_controls(ld.get(), &server, &client), 0);
    // Controls belong to version 3, so the list that was just accepted becomes a parameter error
    // once the session is set to version 2.
    int two = 2;
    ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &two);
    EXPECT_EQ(verify_and_set_request_controls(ld.get(), &server, &client), LDAP_PARAM_ERROR);
    // A session that has received no response reports success with a null list; only a missing
    // place for the result is an error.
    LDAPControl **none = nullptr;
    EXPECT_EQ(ldap_get_response_controls(ld.get(), &none), 0);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(ldap_get_response_controls(ld.get(), nullptr), LDAP_PARAM_ERROR);
}

// ---- Filters ---------------------------------------------------------------------------

TEST(LocalFilter, EncodedBytes)
{
    struct Case {
        const char *filter;
        // Blanks around a value are dropped and those inside it kept. For (cn=a*m*z) the parts are
        // tagged 80 for the first, 81 for a middle and 82 for the last, and the length 0f is 4
        // bytes of attribute plus 2 + 9 of parts. \2a is decoded to the byte 2a in equality and
        // substring values, while \00 stays as its three characters, as does \2a in an extensible
        // match. There the dn flag is written as 00 when a rule is given without it.
        const char *bytes;
    } cases[] = {
        {"(cn=Babs Jensen)", "a3 11 04 02 63 6e 04 0b 42 61 62 73 20 4a 65 6e 73 65 6e"},
        {"cn=x", "a3 07 04 02 63 6e 04 01 78"},
        {"( cn=  x  )", "a3 07 04 02 63 6e 04 01 78"},
        {"(cn=*)", "87 02 63 6e"},
        {"(cn=*a*b*)", "a4 0c 04 02 63 6e 30 06 81 01 61 81 01 62"},
        {"(cn=a*)", "a4 09 04 02 63 6e 30 03 80 01 61"},
        {"(cn=*b)", "a4 09 04 02 63 6e 30 03 82 01 62"},
        {"(cn=a*m*z)", "a4 0f 04 02 63 6e 30 09 80 01 61 81 01 6d 82 01 7a"},
        {"(cn=a\\2ab)", "a3 09 04 02 63 6e 04 03 61 2a 62"},
        {"(cn=\\28\\29\\5c)", "a3 09 04 02 63 6e 04 03 28 29 5c"},
        {"(cn=a\\00b)", "a3 0b 04 02 63 6e 04 05 61 5c 30 30 62"},
        {"(cn=a\\2a*)", "a4 0a 04 02 63 6e 30 04 80 02 61 2a"},
        {"(a>=1)", "a5 06 04 01 61 04 01 31"},
        {"(a<=1)", "a6 06 04 01 61 04 01 31"},
        {"(a~=1)", "a8 06 04 01 61 04 01 31"},
        {"(cn:dn:2.5.13.5:=x)", "a9 14 81 08 32 2e 35 2e 31 33 2e 35 82 02 63 6e 83 01 78 84 01 ff"},
        {"(cn:dn:=x)", "a9 0a 82 02 63 6e 83 01 78 84 01 ff"},
        {"(cn:2.5.13.5:=x\\2a)", "a9 17 81 08 32 2e 35 2e 31 33 2e 35 82 02 63 6e 83 04 78 5c 32 61 84 01 00"},
        {"(:dn:2.5.13.5:=x)", "a9 10 81 08 32 2e 35 2e 31 33 2e 35 83 01 78 84 01 ff"},
        {"(&(a=1)(|(b=2)(c=3)))",
         "a0 1a a3 06 04 01 61 04 01 31 a1 10 a3 06 04 01 62 04 01 32 a3 06 04 01 63 04 01 33"},
        {"(!(a=1))", "a2 08 a3 06 04 01 61 04 01 31"},
        {"(& (a=1) (b=2) )", "a0 10 a3 06 04 01 61 04 01 31 a3 06 04 01 62 04 01 32"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.filter);
        // A new element for each filter, so the bytes compared from the start of the buffer belong
        // to this filter alone.
        BerElement *ber = ber_alloc_t(LBER_USE_DER);
        EXPECT_EQ(put_filter(ber, c.filter, 0), 0);
        EXPECT_EQ(hex_of(ber->ber_buf, static_cast<size_t>(ber->ber_ptr - ber->ber_buf)), c.bytes);
        ber_free(ber, 1);
    }
}

TEST(LocalFilter, BadFilters)
{
    // Covers missing and surplus parentheses, an escape with one digit or a digit that is not
    // hexadecimal, and items lacking an attribute or an operator. (cn:=x) is refused although
    // (cn:dn:=x) is accepted above: an extensible match needs the dn flag or a rule beside the
    // attribute.
    const char *filters[] = {"(&(a=1)", "(cn=a\\2)", "(cn=a\\g0)", "(cn:=x)", "(cn::=x)", "(cn:dn::=x)",
                             "(cnx)",   "(=x)",      ")",          "(a=1))", "((a=1)",  "",
                             "(a=1)(b=2))",
                             // Text after one complete filter: a request would carry two filters.
                             "(a=1)(b=2)", "(a=1) (b=2)", "(a=1)b=2", "(&(a=1))(b=2)"};
    for (const char *filter : filters) {
        SCOPED_TRACE(filter);
        BerElement *ber = ber_alloc_t(LBER_USE_DER);
        EXPECT_EQ(put_filter(ber, filter, 0), -1);
        ber_free(ber, 1);
    }
}

// A filter nested depth levels: "(&(&...(a=1)...))" (or "|", "!").
std::string nested_filter(char op, size_t depth)
{
    std::string text;
    // Each level adds three characters, two in front and one behind, and the inner "(a=1)" adds
    // five. Two levels of & give "(&(&(a=1)))", which is 2 * 3 + 5 = 11.
    text.reserve(depth * 3 + 5);
    for (size_t i = 0; i < depth; i++) {
        text += '(';
        text += op;
    }
    text += "(a=1)";
    text.append(depth, ')');
    return text;
}

TEST(LocalFilter, NestingIsBoundedByTheDocumentedDepth)
{
    struct Case {
        char op;
        // Counts the operators only. The inner (a=1) lies one level deeper, so
        // LDAP_MAX_FILTER_DEPTH - 1 operators make the deepest filter that is accepted, and one
        // more is refused.
        size_t depth;
        int rc;
    } cases[] = {
        {'&', LDAP_MAX_FILTER_DEPTH - 1, 0}, {'!', LDAP_MAX_FILTER_DEPTH - 1, 0},
        {'|', LDAP_MAX_FILTER_DEPTH, -1},    {'&', 40000, -1},
        {'!', 200000, -1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(1, c.op) + " " + std::to_string(c.depth));
        std::string filter = nested_filter(c.op, c.depth);
        // With little stack to use, a descent that went on past the bound would crash instead of
        // passing unnoticed. The lambda refers to local variables, so the helper has to finish
        // running it before it returns.
        quv::test::run_on_small_stack([&] {
            BerElement *ber = ber_alloc_t(0);
            EXPECT_EQ(put_filter(ber, filter.c_str(), 0), c.rc);
            ber_free(ber, 1);
        });
    }
    // The search builder reports the refusal as a filter error.
    Session ld(ldap_init("h", 0));
    std::string deep = nested_filter('&', 200000);
    quv::test::run_on_small_stack([&] {
        // The builder has no code to return, only a null element, so the reason has to be read
        // from the session's error number.
        EXPECT_EQ(ldap_build_search_req(ld.get(), "o=a", LDAP_SCOPE_SUBTREE, deep.c_str(), nullptr, 0), nullptr);
        EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_FILTER_ERROR);
    });
}

// ---- Descriptor sets -----------------------------------------------------------------

TEST(LocalSelect, DescriptorsBeyondTheSetsAreNeverWritten)
{
    Session ld(ldap_init("h", 0));
    Sockbuf far = {};
    // The highest number that fits a set is SELECT_CAPACITY - 1, so the first two values lie just
    // beyond it; -1 is a socket that is not open. Setting such a bit would write outside the set,
    // and asking for it must answer not ready.
    for (int sd : {SELECT_CAPACITY, SELECT_CAPACITY + 1, 100000, -1}) {
        far.sb_sd = sd;
        ldap_mark_select_read(ld.get(), &far);
        ldap_mark_select_write(ld.get(), &far);
        ldap_mark_select_exception(ld.get(), &far);
        EXPECT_EQ(ldap_is_read_ready(ld.get(), &far), 0);
        EXPECT_EQ(ldap_is_write_ready(ld.get(), &far), 0);
        ldap_mark_select_clear(ld.get(), &far);
    }
}

TEST(LocalSelect, ASocketNumberedBeyondTheSetsIsRefused)
{
    // Keeps the old limit for the end of the test, since the limit holds for the whole process and
    // would carry over to later tests.
    struct rlimit limit;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_max < static_cast<rlim_t>(SELECT_CAPACITY + 16))
        GTEST_SKIP() << "the descriptor limit is too low";
    struct rlimit raised = limit;
    // The 16 numbers above the capacity leave room for the client's socket to be created. The
    // refusal then comes from the library's own check and not from the system running out of
    // descriptors.
    raised.rlim_cur = SELECT_CAPACITY + 16;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    // A listener taken before the descriptors below the capacity are filled,
    // so that the client's socket gets a number beyond it.
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    struct sockaddr_in sin = {};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr *>(&sin), sizeof(sin)), 0);
    // The port was left at 0, so the system picks a free one and getsockname below reads it back.
    // The system completes connections to a listening socket without accept, so a missing server
    // is not what makes the connection fail.
    ASSERT_EQ(listen(listener, 4), 0);
    socklen_t len = sizeof(sin);
    getsockname(listener, reinterpret_cast<struct sockaddr *>(&sin), &len);
    std::vector<int> fillers;
    // dup returns the lowest free number, so the loop closes every gap up to SELECT_CAPACITY - 1,
    // and the next descriptor opened must lie beyond the sets.
    for (int fd = dup(0); fd >= 0; fd = dup(0)) {
        fillers.push_back(fd);
        if (fd >= SELECT_CAPACITY - 1)
            break;
    }
    Sockbuf sb = {};
    sb.sb_sd = -1;
    int rc = connect_to_host(&sb, nullptr, 0x7F000001UL, ntohs(sin.sin_port), 0, nullptr, nullptr);
    EXPECT_EQ(rc, LDAP_SERVER_DOWN);
    // The refused socket must not stay in the structure, where later calls would use its number
    // with the sets.
    EXPECT_EQ(sb.sb_sd, -1);
    close(listener);
    for (int fd : fillers)
        close(fd);
    setrlimit(RLIMIT_NOFILE, &limit);
}

} // namespace

namespace {

TEST(LocalUtilities, PathsWordsAndHostLookups)
{
    // Takes over the string, copies it and frees it, so the results below can be compared without
    // a leak. A null result becomes "(null)".
    auto joined = [](char *s) {
        std::string text = s != nullptr ? s : "(null)";
        std::free(s);
        return text;
    };
    // With a separator, everything after the last one in the first path is replaced: "/a/b/file"
    // and "other" give "/a/b/other". With 0 the two are simply put together. A part that already
    // begins with the separator does not get a second one, as "/c" shows.
    EXPECT_EQ(joined(ldap_path_join("/a/b/file", '/', "other")), "/a/b/other");
    EXPECT_EQ(joined(ldap_path_join("/a/b", 0, "x")), "/a/bx");
    EXPECT_EQ(joined(ldap_path_join3("/a/b/file", '/', "/c", "d")), "/a/b/c/d");
    EXPECT_EQ(joined(ldap_path_join(nullptr, '/', "x")), "(null)");
    EXPECT_STREQ(ldap_path_tail("/a/b/c", '/'), "c");
    EXPECT_EQ(ldap_path_tail("abc", '/'), nullptr);
    const char *middle[] = {"m1", "m2", nullptr};
    EXPECT_EQ(joined(ldap_join_list("/first", middle, "last")), "/first/m1/m2/last");
    EXPECT_TRUE(ldap_is_blank(' '));
    EXPECT_TRUE(ldap_is_blank('\t'));
    EXPECT_FALSE(ldap_is_blank('x'));

    // Room for three words and the null that ends them. The limit of 3 makes the split stop there,
    // so "four five" is dropped without an error.
    char *words[4];
    int count = -1;
    EXPECT_EQ(ldap_split_words("one two\tthree\nfour five", 3, &count, words), 0);
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(words[0], "one");
    EXPECT_STREQ(words[2], "three");
    EXPECT_EQ(words[3], nullptr);
    // The one call that releases the result: the words share a single block that starts with the
    // first.
    std::free(words[0]);
    // Text with only blanks is a success with no words, while a null text returns 1.
    EXPECT_EQ(ldap_split_words("   ", 3, &count, words), 0);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(ldap_split_words(nullptr, 3, &count, words), 1);

    char *buffer = nullptr;
    size_t size = 0;
    ASSERT_EQ(oxr_gethostbyname("localhost", &buffer, &size), 0);
    // The host entry lies at the start of the returned buffer, so it must not be used once the
    // buffer has been freed.
    auto *entry = reinterpret_cast<struct hostent *>(buffer);
    EXPECT_NE(entry->h_name, nullptr);
    EXPECT_GE(size, 1024u);
    std::free(buffer);
    // The pointer still holds the freed address and the size its old value, so the checks below
    // show that a failed lookup resets both. Names ending in .invalid are reserved and do not
    // resolve.
    EXPECT_NE(oxr_gethostbyname("no-such-host.invalid", &buffer, &size), 0);
    EXPECT_EQ(buffer, nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(oxr_gethostbyname(nullptr, &buffer, &size), LDAP_PARAM_ERROR);
}

} // namespace
