// ldap_dn_parse in both modes: canonical strings, error codes, decoded
// values; ldap_dn_parent, ldap_dn_concat and ldap_dn_free.
#include <ldap.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// Lets a unique_ptr release the tree through the library, also when an ASSERT leaves the test
// early.
struct DnDeleter {
    void operator()(LDAPDn *dn) const { ldap_dn_free(dn); }
};
using DnPtr = std::unique_ptr<LDAPDn, DnDeleter>;

DnPtr parse(const char *text, int mode, int &err)
{
    // A value that none of the tables expects, so a call that leaves the error code unwritten is
    // noticed.
    err = 12345;
    return DnPtr(ldap_dn_parse(text, mode, &err));
}

// The elements of a parsed DN as "type=value" strings, RDN by RDN, checking
// on the way that the counts agree with the lists.
std::vector<std::vector<std::string>> elements(const LDAPDn *dn)
{
    // Reads the decoded values from the records, not the canonical string. Each element needs a
    // type and a value, because a null pointer cannot be joined to a std::string; the trees with
    // missing strings are therefore checked through dn_norm instead.
    std::vector<std::vector<std::string>> rdns;
    int rdn_count = 0;
    for (const LDAPRdn *rdn = dn->dn_rdns; rdn != nullptr; rdn = rdn->rdn_next) {
        std::vector<std::string> elems;
        for (const LDAPRdnElem *e = rdn->rdn_elems; e != nullptr; e = e->elem_next)
            elems.push_back(std::string(e->elem_ava.ava_type) + "=" + e->elem_ava.ava_value);
        EXPECT_EQ(rdn->rdn_count, static_cast<int>(elems.size()));
        rdns.push_back(elems);
        rdn_count++;
    }
    EXPECT_EQ(dn->dn_count, rdn_count);
    return rdns;
}

// Mode 98 keeps the elements of an RDN as written, and mode 99 sorts them. The order of the RDNs
// themselves is the same in both.
struct CanonicalCase {
    const char *name;
    const char *input;
    int mode;
    const char *norm;
    int rdns;
};

TEST(DnParse, CanonicalStrings)
{
    const CanonicalCase cases[] = {
        {"blank after comma skipped", "cn=John Smith, o=Example", 98, "cn=John Smith,o=Example", 2},
        {"multi-valued kept in order", "CN=a+sn=b,o=x", 98, "CN=a+sn=b,o=x", 2},
        {"sorted by type ignoring case", "sn=b+CN=a,o=x", 99, "CN=a+sn=b,o=x", 2},
        {"ordered mode keeps order", "sn=b+CN=a,o=x", 98, "sn=b+CN=a,o=x", 2},
        {"equal types sorted by value", "cn=b+cn=a+cn=c", 99, "cn=a+cn=b+cn=c", 1},
        {"equal elements: newer first", "CN=a+cn=a", 99, "cn=a+CN=a", 1},
        {"numeric type", "2.5.4.3=x", 98, "2.5.4.3=x", 1},
        {"OID prefix kept", "OID.2.5.4.3=x", 98, "OID.2.5.4.3=x", 1},
        {"oid prefix any case", "oId.2.5.4.3=x", 98, "oId.2.5.4.3=x", 1},
        {"type oid without prefix", "oid=x", 98, "oid=x", 1},
        {"hex escape of a comma", "cn=\\2C", 98, "cn=\\,", 1},
        {"hex escape decodes any special", "cn=a\\3Db", 98, "cn=a\\=b", 1},
        {"BER value", "cn=#04024869", 98, "cn=Hi", 1},
        {"BER value in last RDN", "o=x,cn=#04024869", 98, "o=x,cn=Hi", 2},
        {"BER value before a separator", "cn=#04024869 ,o=x", 98, "cn=Hi,o=x", 2},
        {"BER value long length form", "cn=#0481024869", 98, "cn=Hi", 1},
        {"BER value of three bytes", "cn=#0403486869", 98, "cn=Hhi", 1},
        {"BER value with specials", "cn=#0403202C23", 98, "cn=\\ \\,#", 1},
        {"BER value lower-case digits", "cn=#04024a4b", 98, "cn=JK", 1},
        {"BER value empty", "cn=#0400", 98, "cn=", 1},
        {"escaped pair at end of last RDN", "o=x,cn=a\\2C", 98, "o=x,cn=a\\,", 2},
        {"kerberos name shortened", "quv-KerberosName=joe", 98, "quv-kn=joe", 1},
        {"longer type not shortened", "quv-kerberosnames=joe", 98, "quv-kerberosnames=joe", 1},
        {"blanks around type and value", "  cn  =  x  ,  o = y ", 98, "cn=x,o=y", 2},
        {"tabs and line feeds are blanks", "cn=a\t,\no=b\n", 98, "cn=a,o=b", 2},
        {"semicolon separates RDNs", "cn=a;o=b", 98, "cn=a,o=b", 2},
        {"trailing comma ends the DN", "o=x,", 98, "o=x", 1},
        {"escaped leading and trailing blanks", "cn=\\ x\\ ", 98, "cn=\\ x\\ ", 1},
        {"blank inside value kept", "cn=a  b", 98, "cn=a  b", 1},
        {"two leading blanks", "cn=\\  a", 98, "cn=\\  a", 1},
        {"leading hash escaped", "cn=\\#x", 98, "cn=\\#x", 1},
        {"hash inside value plain", "cn=a#b", 98, "cn=a#b", 1},
        {"escaped backslash", "cn=a\\\\b", 98, "cn=a\\\\b", 1},
        {"all escapable characters", "cn=\\\"\\>\\<\\=\\,\\;\\+", 98, "cn=\\\"\\>\\<\\=\\,\\;\\+", 1},
        {"quoted value", "cn=\"a,b+c\"", 98, "cn=a\\,b\\+c", 1},
        {"quoted value then separator", "cn=\"a\"  +sn=b", 98, "cn=a+sn=b", 1},
        {"quoted escaped quote", "cn=\"a\\\"b\"", 98, "cn=a\\\"b", 1},
        {"quoted blanks kept", "cn=\" a \"", 98, "cn=\\ a\\ ", 1},
        {"quoted empty value", "cn=\"\"", 98, "cn=", 1},
        {"UTF-8 bytes pass", "cn=J\xC3\xBCrgen", 98, "cn=J\xC3\xBCrgen", 1},
        {"UTF-8 by hex escapes", "cn=J\\C3\\BCrgen", 98, "cn=J\xC3\xBCrgen", 1},
        {"hyphen and digits in type", "x-a1=b", 98, "x-a1=b", 1},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int err;
        DnPtr dn = parse(c.input, c.mode, err);
        // Stops the case here, since the lines below dereference the tree.
        ASSERT_NE(dn, nullptr);
        EXPECT_EQ(err, 0);
        ASSERT_NE(dn->dn_norm, nullptr);
        EXPECT_STREQ(dn->dn_norm, c.norm);
        EXPECT_EQ(dn->dn_count, c.rdns);
        // Called for its checks of the counts against the lists; the returned strings are not
        // needed.
        elements(dn.get());
    }
}

TEST(DnParse, UpperCaseCanonicalString)
{
    int err;
    // The bytes C3 A9 are a small e with an acute accent, whose capital would be C3 89. Finding A9
    // unchanged in the upper-case string shows that no Unicode case mapping takes place.
    DnPtr dn = parse("cn=John Smith+uid=j\xC3\xA9,o=Ex\\2Cample", 98, err);
    ASSERT_EQ(err, 0);
    EXPECT_STREQ(dn->dn_norm, "cn=John Smith+uid=j\xC3\xA9,o=Ex\\,ample");
    // Only ASCII letters change: the bytes of UTF-8 sequences are kept.
    EXPECT_STREQ(dn->dn_norm_upper, "CN=JOHN SMITH+UID=J\xC3\xA9,O=EX\\,AMPLE");
}

TEST(DnParse, DecodedValues)
{
    // The records hold plain values: "\2C" is stored as a comma alone, although the canonical
    // string shows "\,". Blanks at the ends survive only when they are escaped, and the shortened
    // Kerberos type is stored in the record as well.
    struct Case {
        const char *name;
        const char *input;
        std::vector<std::vector<std::string>> expected;
    } cases[] = {
        {"hex pair", "cn=\\2C", {{"cn=,"}}},
        {"BER value", "cn=#04024869", {{"cn=Hi"}}},
        {"quoted", "cn=\"a,b\"", {{"cn=a,b"}}},
        {"escaped blanks at the ends", "cn=\\ x\\ ", {{"cn= x "}}},
        {"multi-valued", "cn=a+sn=b,o=x", {{"cn=a", "sn=b"}, {"o=x"}}},
        {"kerberos name", "QUV-KERBEROSNAME=a", {{"quv-kn=a"}}},
        {"trailing blanks removed", "cn=a \t\n,o=b", {{"cn=a"}, {"o=b"}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int err;
        DnPtr dn = parse(c.input, 98, err);
        ASSERT_NE(dn, nullptr);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(elements(dn.get()), c.expected);
    }
}

// The count shows how much of the tree survives an error. Only completed RDNs stay:
// "cn=a+sn=\q,o=x" keeps none, because the failure lies inside its first RDN, while
// "cn=a,o=b,c=\q" keeps two.
struct ErrorCase {
    const char *name;
    const char *input;
    int err;
    int rdns; // RDNs kept before the error
};

TEST(DnParse, ErrorCodes)
{
    // Similar inputs can give different codes. "cn=" ends without a value and gives -1, but
    // "cn=,o=x" meets a separator where the value should start and gives 6. "a\4x" has a wrong
    // second hex digit and gives 3, but "a\4" ends too early and gives 1. A BER length must match
    // the bytes exactly: 04034869 promises three and 04014869 one, while two follow.
    const ErrorCase cases[] = {
        {"empty value", "cn=", -1, 0},
        {"blank value", "cn=   ", -1, 0},
        {"empty value after good RDN", "o=x,cn=", -1, 1},
        {"no equals sign", "cn", 1, 0},
        {"missing type", "=x", 1, 0},
        {"character after type", "cn x=y", 1, 0},
        {"separator after type", "cn;=x", 1, 0},
        {"letter after digits", "1cn=x", 1, 0},
        {"leading separator", ",o=x", 1, 0},
        {"trailing plus", "cn=a+", 1, 0},
        {"second RDN bad type", "cn=a,!=b", 1, 1},
        {"bad OID digit", "OID.2.x.4=y", 7, 0},
        {"OID prefix without digits", "OID.=y", 7, 0},
        {"dot before equals", "2.5.=x", 7, 0},
        {"escape of q", "cn=a\\q", 2, 0},
        {"one hex digit", "cn=a\\4x", 3, 0},
        {"odd hex digits in BER value", "cn=#041,o=x", 3, 0},
        {"non-hex in BER value", "cn=#zz", 4, 0},
        {"equals in value", "cn=a=b", 6, 0},
        {"quote in value", "cn=a\"b", 6, 0},
        {"less-than in value", "cn=a<b", 6, 0},
        {"value starts with separator", "cn=,o=x", 6, 0},
        {"value starts with greater-than", "cn=>", 6, 0},
        {"text after quoted value", "cn=\"a\" y", 9, 0},
        {"text after BER value", "cn=#04024869 y", 9, 0},
        {"lone hash", "cn=#", 1, 0},
        {"lone hash before comma", "cn=#,o=x", 1, 0},
        {"lone hash before blank", "cn=# ,o=x", 1, 0},
        {"hash without 04", "cn=#0302abcd", 1, 0},
        {"BER length too long", "cn=#04034869", 1, 0},
        {"BER length too short", "cn=#04014869", 1, 0},
        {"BER length missing", "cn=#04", 1, 0},
        {"BER long length missing bytes", "cn=#0482", 1, 0},
        {"BER nine length bytes", "cn=#0489000000000000000001ff", 1, 0},
        {"BER odd digits at end", "cn=#04024", 1, 0},
        {"BER value with NUL byte", "cn=#0401" "00", 1, 0},
        {"escaped NUL byte", "cn=a\\00b", 1, 0},
        {"trailing backslash", "cn=a\\", 1, 0},
        {"hex escape cut at end", "cn=a\\4", 1, 0},
        {"escaped blank in the middle", "cn=a\\ b", 1, 0},
        {"unterminated quote", "cn=\"abc", 1, 0},
        {"unterminated quote ending in escaped quote", "cn=\"abc\\\"", 1, 0},
        {"error in second element", "cn=a+sn=\\q,o=x", 2, 0},
        {"error in third RDN", "cn=a,o=b,c=\\q", 2, 2},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        int err;
        DnPtr dn = parse(c.input, 98, err);
        // A failed parse still returns a tree, which the caller must free. Success is therefore
        // judged by the error code, not by the pointer.
        ASSERT_NE(dn, nullptr);
        EXPECT_EQ(err, c.err);
        EXPECT_EQ(dn->dn_count, c.rdns);
        // Both canonical strings stay null after an error, even when some RDNs were kept.
        EXPECT_EQ(dn->dn_norm, nullptr);
        EXPECT_EQ(dn->dn_norm_upper, nullptr);
        elements(dn.get());
        // The sorted mode reports the same codes.
        DnPtr sorted = parse(c.input, 99, err);
        EXPECT_EQ(err, c.err);
    }
}

TEST(DnParse, MissingOrEmptyText)
{
    // The cast gives both entries the same type, without which the braced list could not be
    // deduced. Null and empty text are a valid DN with no RDNs, whose canonical string is "" and
    // not null as after an error.
    for (const char *text : {static_cast<const char *>(nullptr), ""}) {
        int err;
        DnPtr dn = parse(text, 98, err);
        ASSERT_NE(dn, nullptr);
        EXPECT_EQ(err, 0);
        EXPECT_EQ(dn->dn_count, 0);
        EXPECT_EQ(dn->dn_rdns, nullptr);
        ASSERT_NE(dn->dn_norm, nullptr);
        EXPECT_STREQ(dn->dn_norm, "");
        EXPECT_STREQ(dn->dn_norm_upper, "");
    }
}

TEST(DnParse, NullErrorPointerIsAccepted)
{
    DnPtr dn(ldap_dn_parse("cn=a", 98, nullptr));
    ASSERT_NE(dn, nullptr);
    EXPECT_STREQ(dn->dn_norm, "cn=a");
}

// Sorting a long multi-valued RDN, and parsing a long DN, stay well below
// quadratic time.
TEST(DnParse, LongInputsScale)
{
    std::string rdn;
    const int count = 200000;
    // All types are equal, so the sort has to compare values. Counting down gives mostly
    // descending input, and i % 1000 yields each of 1000 values 200 times, so long stretches of
    // equal elements are covered too.
    for (int i = count; i > 0; i--) {
        if (!rdn.empty())
            rdn += '+';
        rdn += "cn=v" + std::to_string(i % 1000);
    }
    std::string dn;
    // The text ends with a comma, which the parser accepts without adding an RDN, so the count
    // below is exact.
    for (int i = 0; i < count; i++)
        dn += "ou=unit" + std::to_string(i) + ",";

    // The clock starts after the inputs are built, so it covers the two parses, the walk over the
    // sorted list and the copy of the parent.
    auto start = std::chrono::steady_clock::now();
    int err;
    DnPtr sorted = parse(rdn.c_str(), 99, err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(sorted->dn_rdns->rdn_count, count);
    const LDAPRdnElem *e = sorted->dn_rdns->rdn_elems;
    EXPECT_STREQ(e->elem_ava.ava_value, "v0");
    // Neighbours may be equal because of the repeated values. The order is that of strcmp, so
    // "v10" comes before "v2".
    for (; e->elem_next != nullptr; e = e->elem_next)
        ASSERT_LE(std::strcmp(e->elem_ava.ava_value, e->elem_next->elem_ava.ava_value), 0);

    DnPtr long_dn = parse(dn.c_str(), 98, err);
    ASSERT_EQ(err, 0);
    EXPECT_EQ(long_dn->dn_count, count);
    DnPtr parent(ldap_dn_parent(long_dn.get(), &err));
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(parent->dn_count, count - 1);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A wide limit, so that a slow machine passes. Work growing with the square of 200000 would
    // take some 40 billion steps and run past it.
    EXPECT_LT(seconds, 10.0);
}

TEST(DnParent, CopiesAllButTheFirstRdn)
{
    int err;
    // The first RDN has two elements, which shows that the parent drops a whole RDN and not just
    // one element.
    DnPtr dn = parse("cn=a+sn=b,ou=People,o=Example\\2C Inc", 98, err);
    ASSERT_EQ(err, 0);
    err = 12345;
    DnPtr parent(ldap_dn_parent(dn.get(), &err));
    ASSERT_NE(parent, nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(parent->dn_count, 2);
    EXPECT_STREQ(parent->dn_norm, "ou=People,o=Example\\, Inc");
    EXPECT_STREQ(parent->dn_norm_upper, "OU=PEOPLE,O=EXAMPLE\\, INC");
    // The parent owns its copies.
    dn.reset();
    // Read after the source tree is gone, so a parent that shared its records or strings would
    // fail here. The values are decoded, hence the comma without a backslash.
    EXPECT_EQ(elements(parent.get()), (std::vector<std::vector<std::string>>{{"ou=People"}, {"o=Example, Inc"}}));

    DnPtr grandparent(ldap_dn_parent(parent.get(), &err));
    ASSERT_NE(grandparent, nullptr);
    EXPECT_STREQ(grandparent->dn_norm, "o=Example\\, Inc");
}

TEST(DnParent, FewerThanTwoRdns)
{
    int err;
    DnPtr one = parse("cn=a+sn=b", 98, err);
    err = 12345;
    // Two elements still make one RDN, so there is no parent. That is no error: the result is null
    // and the code 0. A caller has to look at the code to tell this from the null DN below, which
    // gives LDAP_PARAM_ERROR.
    EXPECT_EQ(ldap_dn_parent(one.get(), &err), nullptr);
    EXPECT_EQ(err, 0);
    DnPtr none = parse("", 98, err);
    err = 12345;
    EXPECT_EQ(ldap_dn_parent(none.get(), &err), nullptr);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(ldap_dn_parent(nullptr, &err), nullptr);
    EXPECT_EQ(err, LDAP_PARAM_ERROR);
}

TEST(DnConcat, JoinsTheRdnsOfBoth)
{
    int err;
    DnPtr first = parse("cn=a+sn=b", 98, err);
    DnPtr second = parse("ou=x,o=y", 98, err);
    DnPtr both(ldap_dn_concat(first.get(), second.get(), &err));
    ASSERT_NE(both, nullptr);
    EXPECT_EQ(err, 0);
    // One RDN from the first DN and two from the second. The multi-valued RDN stays whole and
    // counts once.
    EXPECT_EQ(both->dn_count, 3);
    EXPECT_STREQ(both->dn_norm, "cn=a+sn=b,ou=x,o=y");
    EXPECT_STREQ(both->dn_norm_upper, "CN=A+SN=B,OU=X,O=Y");
    first.reset();
    second.reset();
    // Both sources were released above, so the joined DN must own copies of all records and
    // strings.
    EXPECT_EQ(elements(both.get()), (std::vector<std::vector<std::string>>{{"cn=a", "sn=b"}, {"ou=x"}, {"o=y"}}));
}

TEST(DnConcat, EitherMayBeMissing)
{
    int err;
    DnPtr dn = parse("ou=x,o=y", 98, err);
    // A null argument counts as a DN without RDNs, so the result is a copy of the other one.
    DnPtr left(ldap_dn_concat(dn.get(), nullptr, &err));
    ASSERT_NE(left, nullptr);
    EXPECT_STREQ(left->dn_norm, "ou=x,o=y");
    EXPECT_EQ(left->dn_count, 2);
    DnPtr right(ldap_dn_concat(nullptr, dn.get(), &err));
    ASSERT_NE(right, nullptr);
    EXPECT_STREQ(right->dn_norm, "ou=x,o=y");
    DnPtr empty = parse("", 98, err);
    // The same tree may be passed twice. Two empty DNs give an empty DN, not null; only two null
    // pointers are an error.
    DnPtr with_empty(ldap_dn_concat(empty.get(), empty.get(), &err));
    ASSERT_NE(with_empty, nullptr);
    EXPECT_EQ(with_empty->dn_count, 0);
    EXPECT_STREQ(with_empty->dn_norm, "");

    err = 0;
    EXPECT_EQ(ldap_dn_concat(nullptr, nullptr, &err), nullptr);
    EXPECT_EQ(err, LDAP_PARAM_ERROR);
}

// ldap_dn_free releases any tree of malloc'd records, also one that an
// application built or changed; missing strings are allowed.
TEST(DnFree, HandBuiltTree)
{
    // Releasing null must do nothing.
    ldap_dn_free(nullptr);
    // The records and strings come from calloc and strdup because ldap_dn_free releases them one
    // by one. Zeroed memory leaves the value and both canonical strings null.
    auto dn = static_cast<LDAPDn *>(std::calloc(1, sizeof(LDAPDn)));
    auto rdn = static_cast<LDAPRdn *>(std::calloc(1, sizeof(LDAPRdn)));
    auto elem = static_cast<LDAPRdnElem *>(std::calloc(1, sizeof(LDAPRdnElem)));
    elem->elem_ava.ava_type = strdup("cn");
    rdn->rdn_elems = elem;
    rdn->rdn_count = 1;
    dn->dn_rdns = rdn;
    dn->dn_count = 1;
    int err;
    // The source has no canonical string of its own, so "cn=" must have been built from the
    // records, with the missing value written as empty.
    DnPtr copy(ldap_dn_concat(dn, nullptr, &err));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->dn_norm, "cn=");
    // Held by a plain pointer, not a DnPtr, so it has to be released by hand.
    ldap_dn_free(dn);

}

// An application may change a parsed DN before releasing it: replace or drop
// strings, add elements and RDNs of its own.
TEST(DnFree, EditedTree)
{
    // The modes put different elements first: sn=b in mode 98, cn=a in mode 99. The edits below go
    // by position and so hit different elements.
    for (int mode : {98, 99}) {
        int err;
        LDAPDn *dn = ldap_dn_parse("sn=b+cn=a,o=x", mode, &err);
        ASSERT_EQ(err, 0);
        LDAPRdn *rdn = dn->dn_rdns;
        // This works only if the parser allocates each string separately with malloc. A string
        // inside a larger shared block could not be freed on its own.
        std::free(rdn->rdn_elems->elem_ava.ava_value);
        rdn->rdn_elems->elem_ava.ava_value = strdup("replaced");
        LDAPRdnElem *second = rdn->rdn_elems->elem_next;
        std::free(second->elem_ava.ava_type);
        second->elem_ava.ava_type = nullptr;

        auto extra = static_cast<LDAPRdnElem *>(std::calloc(1, sizeof(LDAPRdnElem)));
        extra->elem_ava.ava_type = strdup("uid");
        extra->elem_ava.ava_value = strdup("u1");
        extra->elem_next = rdn->rdn_elems;
        rdn->rdn_elems = extra;
        // The count is kept by hand and must follow each change of the list.
        rdn->rdn_count++;

        auto last = static_cast<LDAPRdn *>(std::calloc(1, sizeof(LDAPRdn)));
        auto elem = static_cast<LDAPRdnElem *>(std::calloc(1, sizeof(LDAPRdnElem)));
        elem->elem_ava.ava_type = strdup("c");
        elem->elem_ava.ava_value = strdup("US");
        last->rdn_elems = elem;
        last->rdn_count = 1;
        // The parsed DN has two RDNs, so rdn_next is the last one and the new RDN goes behind it.
        rdn->rdn_next->rdn_next = last;
        dn->dn_count++;

        DnPtr copy(ldap_dn_concat(dn, nullptr, &err));
        ASSERT_NE(copy, nullptr);
        // In mode 98, sn=b becomes sn=replaced and cn=a loses its type, giving "sn=replaced+=a".
        // In mode 99 the first element is cn=a, giving "cn=replaced+=b". The added uid stays in
        // front in both, so the copy keeps the order of the list and does not sort again. It also
        // reflects the edited records, not the canonical string made by the parse.
        EXPECT_STREQ(copy->dn_norm, mode == 98 ? "uid=u1+sn=replaced+=a,o=x,c=US"
                                               : "uid=u1+cn=replaced+=b,o=x,c=US");
        ldap_dn_free(dn);
    }
}

} // namespace
