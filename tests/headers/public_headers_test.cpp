// The public headers from C++: they compile here with the project's C++
// settings, and the values an application compiles into its own code keep
// the numbers the library and the protocol fix.

#include <lber.h>
#include <ldap.h>

#include <gtest/gtest.h>

#include <type_traits>

namespace {

// is_same asks for the very same type, not just the same width: a different 64-bit integer type
// would fail too. Fixed 64 bits also keep the size equal where long has 32.
static_assert(std::is_same_v<ber_tag_t, std::uint64_t>);
static_assert(std::is_same_v<ber_len_t, std::uint64_t>);
static_assert(std::is_same_v<decltype(berval::bv_len), ber_len_t>);
static_assert(std::is_same_v<decltype(LDAPControl::ldctl_value), berval>);
// Standard layout and triviality together let C and C++ code share the record and let it be copied
// or cleared as raw memory.
static_assert(std::is_standard_layout_v<LDAPMod> && std::is_trivial_v<LDAPMod>);
static_assert(std::is_trivial_v<LDAPServerQuery>, "a query is zero-filled by its user");

// Writes through one name and reads through the other. The pointers have different types, so both
// are compared as void pointers, and the value read back is never followed.
TEST(PublicHeaders, ModValuesShareOneSlot)
{
    LDAPMod mod{};
    char *strings[] = {nullptr};
    mod.mod_op = LDAP_MOD_ADD | LDAP_MOD_BVALUES;
    mod.mod_values = strings;
    EXPECT_EQ(static_cast<void *>(mod.mod_bvalues), static_cast<void *>(strings));
}

struct Number {
    const char *name;
    long value;
    long expected;
};

// The # operator takes the argument before expansion, so NUMBER(LDAP_PORT, 389) becomes
// {"LDAP_PORT", 389L, 389} and a failure shows the constant's name. The cast brings constants of
// different types to one.
#define NUMBER(name, expected) {#name, static_cast<long>(name), expected}

TEST(PublicHeaders, OptionNumbers)
{
    const Number options[] = {
        NUMBER(LDAP_OPT_SIZELIMIT, 0),          NUMBER(LDAP_OPT_TIMELIMIT, 1),
        NUMBER(LDAP_OPT_REFERRALS, 2),          NUMBER(LDAP_OPT_DEREF, 3),
        NUMBER(LDAP_OPT_RESTART, 4),            NUMBER(LDAP_OPT_REFHOPLIMIT, 5),
        NUMBER(LDAP_OPT_DEBUG, 6),              NUMBER(LDAP_OPT_SSL_CIPHER, 7),
        NUMBER(LDAP_OPT_SSL_TIMEOUT, 8),        NUMBER(LDAP_OPT_REBIND_FN, 9),
        NUMBER(LDAP_OPT_SSL, 10),               NUMBER(LDAP_OPT_SSL_NOT_IN_USE, 11),
        NUMBER(LDAP_OPT_PROTOCOL_VERSION, 17),  NUMBER(LDAP_OPT_SERVER_CONTROLS, 18),
        NUMBER(LDAP_OPT_CLIENT_CONTROLS, 19),   NUMBER(LDAP_OPT_API_INFO, 20),
        NUMBER(LDAP_OPT_API_FEATURE_INFO, 21),  NUMBER(LDAP_OPT_HOST_NAME, 48),
        NUMBER(LDAP_OPT_ERROR_NUMBER, 49),      NUMBER(LDAP_OPT_ERROR_STRING, 50),
        NUMBER(LDAP_OPT_EXT_ERROR, 51),         NUMBER(LDAP_OPT_STORED_FLAG, 52),
        NUMBER(LDAP_OPT_REFERRAL_HOP_LIMIT, 53), NUMBER(LDAP_OPT_SASL_OPTION, 54),
        NUMBER(LDAP_OPT_SASL_PLUGIN_RESULT, 55), NUMBER(LDAP_OPT_SSL_CERT_ALTNAME_B, 56),
        NUMBER(LDAP_OPT_SSL_CERT_ALTNAME_A, 57), NUMBER(LDAP_OPT_SSL_CIPHER_USED, 64),
        NUMBER(LDAP_OPT_SSL_KEY_DATABASE, 65),  NUMBER(LDAP_OPT_SSL_CERT_LABEL, 66),
        NUMBER(LDAP_OPT_SSL_SECURE_CONNECTION, 69), NUMBER(LDAP_OPT_UTF8_IO, 224),
    };
    // EXPECT does not end the test, so one run reports every number that differs.
    for (const Number &n : options)
        EXPECT_EQ(n.value, n.expected) << n.name;
}

// The message tags are whole BER tag bytes, not bare operation numbers. LDAP_RES_BIND is 0x40
// (application) + 0x20 (constructed) + 1 = 0x61, while LDAP_REQ_DELETE is primitive: 0x40 + 10 =
// 0x4A. The authentication methods use the context class: 0x80 + 0x20 + 3 = 0xA3 for SASL.
TEST(PublicHeaders, ProtocolNumbers)
{
    const Number numbers[] = {
        NUMBER(LDAP_PORT, 389),
        NUMBER(LDAPS_PORT, 636),
        NUMBER(LDAP_VERSION2, 2),
        NUMBER(LDAP_VERSION3, 3),
        NUMBER(LDAP_AUTH_SIMPLE, 0x80),
        NUMBER(LDAP_AUTH_SASL, 0xA3),
        NUMBER(LDAP_MOD_REPLACE, 2),
        NUMBER(LDAP_MOD_BVALUES, 0x80),
        NUMBER(LDAP_SCOPE_SUBTREE, 2),
        NUMBER(LDAP_DEREF_ALWAYS, 3),
        NUMBER(LDAP_RES_BIND, 0x61),
        NUMBER(LDAP_RES_SEARCH_ENTRY, 0x64),
        NUMBER(LDAP_RES_SEARCH_RESULT, 0x65),
        NUMBER(LDAP_RES_SEARCH_REFERENCE, 0x73),
        NUMBER(LDAP_RES_EXTENDED, 0x78),
        NUMBER(LDAP_REQ_UNBIND, 0x42),
        NUMBER(LDAP_REQ_DELETE, 0x4A),
        NUMBER(LDAP_REQ_ABANDON, 0x50),
        NUMBER(LDAP_API_VERSION, 2004),
        NUMBER(LDAP_VENDOR_VERSION, 510),
        NUMBER(LDAP_PB_PLUGIN_ENTRY, 301),
        NUMBER(LDAP_PB_PLUGIN_CLOSE, 302),
        NUMBER(LDAP_PB_OPT55_ADDR, 310),
        NUMBER(LDAP_USERINFO_ENETWORK, 3),
    };
    for (const Number &n : numbers)
        EXPECT_EQ(n.value, n.expected) << n.name;
}

} // namespace
