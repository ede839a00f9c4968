// The texts of ldap_err2string and ldap_pwdpolicy_err2string: every code of
// both tables, the gaps between them and codes outside them.

#include "libdebug/trace.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <climits>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace quv {
// Looks a code up without a fallback: null means the table has no entry. That lets the tests tell
// a missing code from LDAP_OTHER, which ldap_err2string alone cannot, since both give "Unknown
// error".
const char *result_code_text(int code);
}

namespace {

// One row of expected output, shared by both tables and by the list of named codes.
struct CodeText {
    int code;
    const char *text;
};

// Every entry of the result code table, in the table's order.
const CodeText result_texts[] = {
    {0, "Success"},
    {1, "Operations error"},
    {2, "Protocol error"},
    {3, "Timelimit exceeded"},
    {4, "Sizelimit exceeded"},
    {5, "Compare false"},
    {6, "Compare true"},
    {7, "Strong authentication not supported"},
    {8, "Strong authentication required"},
    {9, "Partial results and referral received"},
    {16, "No such attribute"},
    {10, "Referral returned"},
    {11, "Administration limit exceeded"},
    {12, "Critical extension not supported"},
    {13, "Confidentiality is required"},
    {14, "SASL Bind in progress"},
    {17, "Undefined attribute type"},
    {18, "Inappropriate matching"},
    {19, "Constraint violation"},
    {20, "Type or value exists"},
    {21, "Invalid syntax"},
    {32, "No such object"},
    {33, "Alias problem"},
    {34, "Invalid DN syntax"},
    {35, "Object is a leaf"},
    {36, "Alias dereferencing problem"},
    {48, "Inappropriate authentication"},
    {49, "Invalid credentials"},
    {50, "Insufficient access"},
    {51, "DSA is busy"},
    {52, "DSA is unavailable"},
    {53, "DSA is unwilling to perform"},
    {54, "Loop detected"},
    {64, "Naming violation"},
    {65, "Object class violation"},
    {66, "Operation not allowed on nonleaf"},
    {67, "Operation not allowed on RDN"},
    {68, "Already exists"},
    {69, "Cannot modify object class"},
    {70, "Results too large"},
    {71, "Affects multiple DSAS"},
    {80, "Unknown error"},
    {81, "Can't contact LDAP server"},
    {82, "Local error"},
    {83, "Encoding error"},
    {84, "Decoding error"},
    {85, "Timed out"},
    {86, "Unknown authentication method"},
    {87, "Bad search filter"},
    {88, "User cancelled operation"},
    {89, "Bad parameter to an ldap routine"},
    {90, "Out of memory"},
    {91, "Connection error"},
    {92, "Not Supported"},
    {93, "Control not found"},
    {94, "No results returned"},
    {95, "More result to return"},
    {96, "URL doesn't begin with ldap://"},
    {97, "URL has no DN (required)"},
    {98, "URL scope string is invalid"},
    {99, "can't allocate memory space"},
    {100, "Client loop"},
    {101, "Referral limit exceeded"},
    {112, "ldap_ssl_client_init successfully called previously in this process."},
    {113, "SSL initialization call failed"},
    {114, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {115, "An invalid ssl parameter was previously specified."},
    {116, "Failed to connect to ssl server."},
    {117, "Failed to identify the maximum SSL encryption level for this host."},
    {118, "The SSL library cannot be loaded."},
    {119, "SSL Keyring file not found"},
    {120, "SSL password not specified"},
    {128, "No explicit owner found"},
    {129, "Could not obtain lock"},
    {133, "LDAP servers found"},
    {134, "Truncated DNS results"},
    {135, "Invalid DNS data"},
    {136, "Can't resolve system domain or nameserver"},
    {137, "DNS Configuration file error"},
    {160, "Output buffer overflow"},
    {161, "Input buffer truncated"},
    {162, "Unusable input character"},
    {163, "No codeset point to map to"},
    {176, "NT Registry file not found"},
    {177, "Cannot open NT Registry"},
    {178, "Cannot find NT Registry entry"},
    {192, "Plugin configuration file not opened"},
    {193, "Plugin library not loaded"},
    {194, "Plugin function not resolved"},
    {195, "Plugin library not initialized"},
    {196, "Plugin function could not bind"},
    {208, "gss_init_sec_context failed"},
};

// These codes run from 0 to 11 without a gap. Rows 1 and 2 hold a %ld that the lookup must hand
// back unexpanded, so they are compared as plain strings.
const CodeText pwdpolicy_texts[] = {
    {0, "Success"},
    {1, "Warning, time before expiration is %ld"},
    {2, "Warning, %ld grace logins remain"},
    {3, "Error, Password has expired"},
    {4, "Error, Account is locked"},
    {5, "Error, Password must be changed after reset"},
    {6, "Error, Password may not be modified"},
    {7, "Error, Must supply old password"},
    {8, "Error, Invalid password syntax"},
    {9, "Error, Password too short"},
    {10, "Error, Password too young"},
    {11, "Error, Password in History"},
};

// Both lookups are held to the same text, the public function and the bare table behind
// result_code_text. A mismatch does not end the loop, so one run reports every wrong code.
TEST(ErrorTexts, EveryResultCodeHasItsText)
{
    // Guards this list and not the library's table: a row lost or added here by mistake changes
    // the count. Entries that only the library has are caught by the next test.
    EXPECT_EQ(std::size(result_texts), 92u);
    for (const CodeText &entry : result_texts) {
        SCOPED_TRACE(entry.code);
        EXPECT_STREQ(ldap_err2string(entry.code), entry.text);
        EXPECT_STREQ(quv::result_code_text(entry.code), entry.text);
    }
}

// Works from the other side: whatever is not listed above must be unknown, so a code added to the
// library but not to the list fails here.
TEST(ErrorTexts, CodesOutsideTheTableAreUnknown)
{
    // A set gives a quick membership test whatever the order of the rows; code 16, for instance,
    // stands before 10 in the list.
    std::set<int> known;
    for (const CodeText &entry : result_texts)
        known.insert(entry.code);
    // The gaps (15, 22 to 31, 72 to 79, 102 to 111, ...), negative codes and
    // codes above the table.
    for (int code = -300; code <= 1000; ++code) {
        // The range has 1301 codes, of which the 92 listed ones are skipped, leaving 1209 to
        // check.
        if (known.count(code) != 0)
            continue;
        SCOPED_TRACE(code);
        EXPECT_STREQ(ldap_err2string(code), "Unknown error");
        // The null is what proves the gap, since the text alone would also match a table entry
        // worded "Unknown error".
        EXPECT_EQ(quv::result_code_text(code), nullptr);
    }
    // The ends of int lie outside the scan. Arithmetic on the code, such as negating INT_MIN,
    // would overflow there, so the lookup has to cope with them as they are.
    for (int code : {INT_MIN, INT_MIN + 1, -1, INT_MAX})
        EXPECT_STREQ(ldap_err2string(code), "Unknown error");
    // The named examples: a gap, and the lock code of the library's range.
    EXPECT_STREQ(ldap_err2string(15), "Unknown error");
    // Ties the constant to its row: this text stands at 129, just after 128 and before the gap
    // that starts at 130.
    EXPECT_STREQ(ldap_err2string(LDAP_LOCK_ERROR), "Could not obtain lock");
    // LDAP_OTHER is in the table with the same text as an unknown code.
    EXPECT_STREQ(quv::result_code_text(LDAP_OTHER), "Unknown error");
}

// The tests above use bare numbers and would not notice a constant with the wrong value. Here a
// constant that has moved picks up another row's text, or the unknown one.
TEST(ErrorTexts, NamedCodesMatchTheirNumbers)
{
    const CodeText names[] = {
        {LDAP_SUCCESS, "Success"},
        {LDAP_NO_SUCH_ATTRIBUTE, "No such attribute"},
        {LDAP_AFFECTS_MULTIPLE_DSAS, "Affects multiple DSAS"},
        {LDAP_SERVER_DOWN, "Can't contact LDAP server"},
        {LDAP_REFERRAL_LIMIT_EXCEEDED, "Referral limit exceeded"},
        {LDAP_SSL_ALREADY_INITIALIZED,
         "ldap_ssl_client_init successfully called previously in this process."},
        {LDAP_SSL_PASSWORD_NOT_SPECIFIED, "SSL password not specified"},
        {LDAP_DNS_CONF_FILE_ERROR, "DNS Configuration file error"},
        {LDAP_XLATE_NO_ENTRY, "No codeset point to map to"},
        {LDAP_REGISTRY_ENTRY_NOT_FOUND, "Cannot find NT Registry entry"},
        {LDAP_PLUGIN_COULD_NOT_BIND, "Plugin function could not bind"},
        {LDAP_GSS_INIT_SEC_CONTEXT_FAILED, "gss_init_sec_context failed"},
    };
    // No scoped trace is set in this loop, so the code is added to the failure message by hand.
    for (const CodeText &entry : names)
        EXPECT_STREQ(ldap_err2string(entry.code), entry.text) << entry.code;
}

// Unlike the result codes, this table has no second lookup to ask, so unknown codes are recognized
// by their text alone.
TEST(ErrorTexts, PasswordPolicyTexts)
{
    for (const CodeText &entry : pwdpolicy_texts) {
        SCOPED_TRACE(entry.code);
        EXPECT_STREQ(ldap_pwdpolicy_err2string(entry.code), entry.text);
    }
    // -1 and 12 are the direct neighbours of the valid range 0 to 11; the others lie far outside
    // it.
    for (int code : {-1, 12, 13, 100, INT_MIN, INT_MAX})
        EXPECT_STREQ(ldap_pwdpolicy_err2string(code), "Unknown error") << code;

    // The warnings leave a number for the caller to fill in.
    char text[80];
    // The returned text serves as the format itself, so the argument must be a long to match its
    // single %ld. The result has 30 characters and fits the buffer.
    std::snprintf(text, sizeof text, ldap_pwdpolicy_err2string(LDAP_PWDPOLICY_WARN_GRACE_LOGINS),
                  3L);
    EXPECT_STREQ(text, "Warning, 3 grace logins remain");
}

// Checks that each lookup leaves a record with its own name, even for code 0, where there is no
// error to report.
TEST(ErrorTexts, LookupsTrace)
{
    // mkstemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char path[] = "/tmp/quv-errors-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    // Only the name is needed from here on, because the library is given the path and not the
    // descriptor.
    close(fd);
    // The file is set before the level is raised, so the first record already goes to it.
    ASSERT_EQ(ldap_set_debug_file(path), 0);
    ldap_set_debug_level(1);
    ldap_err2string(0);
    ldap_pwdpolicy_err2string(0);
    // Level and file apply to the whole process, so they are put back before reading; otherwise
    // later tests would go on tracing to this file.
    ldap_set_debug_level(0);
    ldap_set_debug_file("stderr");
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    // Removed before the checks, so the file is gone even when one of them fails. The text has
    // already been copied.
    unlink(path);
    // A search is used because the start of a record varies with the thread. The leading blank and
    // the newline make sure that the name fills the rest of the record.
    EXPECT_NE(text.str().find(" ldap_err2string\n"), std::string::npos) << text.str();
    EXPECT_NE(text.str().find(" ldap_pwdpolicy_err2string\n"), std::string::npos) << text.str();
}

} // namespace
