// The trace of the DN parser (state transitions, errors and their classes)
// and ldap_dn_dump, captured through a trace file.
#include <ldap.h>

#include <gtest/gtest.h>

#include <pthread.h>

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

// Trace classes as levels: each enables its own class and LDAP_TRC_ANY.
constexpr int LEVEL_GENERAL = 0x0001;
// Shows the state transitions and the messages about RDN and DN lists. At this level alone the
// missing DN leaves no record.
constexpr int LEVEL_DN = 0x0800;
// Used to see just the records that any level lets through: the table below expects no "BAD RDN"
// line here, though it does at the general level.
constexpr int LEVEL_ERROR = 0x8000;

// Has to give the same number the library prints after the "T" of a record, or every expected text
// built by Records differs from the trace.
int thread_number()
{
    pthread_t self = pthread_self();
    std::uint64_t id = 0;
    // Copies the smaller of the two sizes, so neither object is overrun whatever width pthread_t
    // has; the zeroed id keeps the bytes that are not written at zero.
    std::memcpy(&id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    // Keeps the low 32 bits and reads them as signed, so the number can be negative: an id ending
    // in 0xF0001700 becomes -268429568.
    return static_cast<int>(static_cast<std::uint32_t>(id));
}

// Builds the text a sequence of trace records produces with time stamps off:
// records whose format is longer than five characters start with the thread.
class Records {
public:
    // The format is argument 2 for the attribute because the hidden this pointer counts as
    // argument 1. Returning the object lets a whole trace be written as one chain, in the order
    // the records appear.
    Records &add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        // The length is that of the format, not of the finished text. " %p=%c " has seven
        // characters, so it gets the prefix too, and its own leading blank then follows the blank
        // of the prefix.
        if (std::strlen(format) > 5)
            text_ += "T" + std::to_string(thread_number()) + " ";
        // Longer output would be cut by vsnprintf at 1023 characters. The texts built here are far
        // shorter; the test of the long DN searches the trace directly instead.
        char buffer[1024];
        va_list args;
        va_start(args, format);
        std::vsnprintf(buffer, sizeof buffer, format, args);
        va_end(args);
        text_ += buffer;
        return *this;
    }
    const std::string &text() const { return text_; }

private:
    std::string text_;
};

// Trace level and trace file belong to the whole process, so each test brackets the calls it
// observes with start and stop, and compares only what was written between them.
class DnTrace : public ::testing::Test {
protected:
    // Expected texts carry no time stamps, so the variable is set before ldap_debug_time_init is
    // called. The two other variables are cleared so that settings of the calling shell do not
    // take part.
    static void SetUpTestSuite()
    {
        setenv("LDAP_DEBUG_TIME", "FALSE", 1);
        unsetenv("LDAP_DEBUG");
        unsetenv("LDAP_DEBUG_FILE");
        ldap_debug_time_init();
    }

    void SetUp() override
    {
        // The process number keeps test programs running at the same time apart. Tests of one
        // process share the name, which is why the file is removed before and after each.
        path_ = ::testing::TempDir() + "dn_trace_" + std::to_string(getpid()) + ".log";
        std::remove(path_.c_str());
    }

    // Repeats the reset done by stop, for a test that ended before reaching it; otherwise its
    // level and file would carry over into the next test.
    void TearDown() override
    {
        ldap_set_debug_level(0);
        ldap_set_debug_file("stderr");
        std::remove(path_.c_str());
    }

    // Removes the old file so that each pass of a table loop starts empty. The level is raised
    // last, when the new file is in place, so no record goes to the earlier destination. A failed
    // ASSERT here leaves start but not the calling test.
    void start(int level)
    {
        std::remove(path_.c_str());
        ASSERT_EQ(ldap_set_debug_file(path_.c_str()), 0);
        ldap_set_debug_level(level);
    }

    // Tracing is switched off and sent back to stderr before the file is read, so nothing is
    // appended during the copy. An absent or empty file gives an empty string, which the tests of
    // silence rely on.
    std::string stop()
    {
        ldap_set_debug_level(0);
        ldap_set_debug_file("stderr");
        std::ifstream in(path_, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

    std::string path_;
};

// The expected addresses point into the caller's own string, so this also holds the parser to
// tracing positions there and not in a copy.
TEST_F(DnTrace, StateTransitionsOfASimpleDn)
{
    // Offsets used below: the first '=' is at 2, the value x at 3, the comma at 4, the blank at 5,
    // the digit 2 at 6, the second '=' at 9 and y at 10.
    static const char text[] = "cn=x, 2.5=y";
    start(LEVEL_DN);
    int err;
    LDAPDn *dn = ldap_dn_parse(text, 98, &err);
    // Stopped before the checks and before ldap_dn_free, so the trace holds the parse alone.
    std::string trace = stop();
    ASSERT_EQ(err, 0);
    ldap_dn_free(dn);

    const void *p = text;
    Records expected;
    expected.add("Looking for end of attribute type in %s, %p.\n", text, p)
        .add("Start in state B4TYPE.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 0), 'c')
        .add("\nState tx B4TYPE -> INIDENT.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 1), 'n')
        .add(" %p=%c ", static_cast<const void *>(text + 2), '=')
        .add("State tx INIDENT -> TYPEDONE.\n")
        .add("Looking for end of attribute in %s, %p.\n", text + 3, static_cast<const void *>(text + 3))
        .add("Start in state B4Value.\n")
        .add("Adding RDN element with type=%s, value=%s.\n", "cn", "x")
        .add("New RDN element initializes RDN list.\n")
        .add("End of DN component, found %c.\n", ',')
        .add("Parsed DN element %d.\n", 1)
        .add("New DN element initializes DN list.\n")
        .add("Looking for end of attribute type in %s, %p.\n", text + 5, static_cast<const void *>(text + 5))
        .add("Start in state B4TYPE.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 5), ' ')
        .add(" %p=%c ", static_cast<const void *>(text + 6), '2')
        .add("\nState tx B4TYPE -> INDIGITS.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 7), '.')
        .add("State tx INDIGITS -> INOIDDIGIT.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 8), '5')
        .add("State tx INOIDDIGIT -> INDIGITS.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 9), '=')
        .add("State tx INDIGITS -> TYPEDONE.\n")
        .add("Looking for end of attribute in %s, %p.\n", text + 10, static_cast<const void *>(text + 10))
        .add("Start in state B4Value.\n")
        .add("Adding RDN element with type=%s, value=%s.\n", "2.5", "y")
        .add("New RDN element initializes RDN list.\n")
        .add("Parsed DN element %d.\n", 2);
    // Comparing the whole text also proves absences: 'n' is traced without a transition because
    // the state stays INIDENT, and only the first DN element reports that it initializes the list.
    EXPECT_EQ(trace, expected.text());
}

// The prefix is read in one step: after 'O' at offset 0 the next traced character is '1' at offset
// 4, and the state goes straight to INOIDDIGIT, which expects a digit.
TEST_F(DnTrace, OidPrefixAndTypeEndingBeforeBlank)
{
    static const char text[] = "OID.1 =a";
    start(LEVEL_DN);
    int err;
    LDAPDn *dn = ldap_dn_parse(text, 98, &err);
    std::string trace = stop();
    ASSERT_EQ(err, 0);
    // The blank at offset 5 moves the state to AFTERTYPE and is left out of the normalized name,
    // while the prefix stays.
    EXPECT_STREQ(dn->dn_norm, "OID.1=a");
    ldap_dn_free(dn);

    Records expected;
    expected.add("Looking for end of attribute type in %s, %p.\n", text, static_cast<const void *>(text))
        .add("Start in state B4TYPE.\n")
        .add(" %p=%c ", static_cast<const void *>(text), 'O')
        .add("\nRead in OID prefix.")
        .add("\nState tx B4TYPE -> INOIDDIGIT.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 4), '1')
        .add("State tx INOIDDIGIT -> INDIGITS.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 5), ' ')
        .add("State tx INDIGITS -> AFTERTYPE.\n")
        .add(" %p=%c ", static_cast<const void *>(text + 6), '=')
        .add("State tx AFTERTYPE -> TYPEDONE.\n")
        .add("Looking for end of attribute in %s, %p.\n", text + 7, static_cast<const void *>(text + 7))
        .add("Start in state B4Value.\n")
        .add("Adding RDN element with type=%s, value=%s.\n", "OID.1", "a")
        .add("New RDN element initializes RDN list.\n")
        .add("Parsed DN element %d.\n", 1)
        .add("New DN element initializes DN list.\n");
    EXPECT_EQ(trace, expected.text());
}

// Parser errors are traced in LDAP_TRC_ANY, shown at any level; the RDN
// error lines are general; state transitions only with the DN class.
TEST_F(DnTrace, ErrorsAndTheirClasses)
{
    // The first two cases parse the same text at different levels and differ in one line, the
    // general "BAD RDN type". In the bad value case the valid first RDN leaves no record, since
    // its transitions belong to the DN class.
    struct Case {
        const char *name;
        const char *input;
        int level;
        std::string expected;
    } cases[] = {
        {"bad OID at error level", "OID.2.x.4=y", LEVEL_ERROR,
         Records()
             .add("Found bad attribute type, bad oid %c not digit.\n", 'x')
             .add("State tx INOIDDIGIT -> INVALID.\n")
             .add("Bad DN %s.\n", "OID.2.x.4=y")
             .text()},
        {"bad OID at general level", "OID.2.x.4=y", LEVEL_GENERAL,
         Records()
             .add("Found bad attribute type, bad oid %c not digit.\n", 'x')
             .add("State tx INOIDDIGIT -> INVALID.\n")
             .add("BAD RDN type, code=%d.\n", 7)
             .add("Bad DN %s.\n", "OID.2.x.4=y")
             .text()},
        {"bad character after type", "cn x=y", LEVEL_GENERAL,
         Records()
             .add("Found bad attribute type, bad char %c after type.\n", 'x')
             .add("State tx AFTERTYPE -> INVALID.\n")
             .add("BAD RDN type, code=%d.\n", 1)
             .add("Bad DN %s.\n", "cn x=y")
             .text()},
        {"bad value", "o=a,cn=a\\q", LEVEL_GENERAL,
         Records().add("BAD RDN value, code=%d.\n", 2).add("Bad DN %s.\n", "o=a,cn=a\\q").text()},
        {"missing DN", "", LEVEL_GENERAL, Records().add("NULL DN value.\n").text()},
        {"missing DN not shown in DN class", "", LEVEL_DN, ""},
    };
    // Each case has its own start and stop, so its trace begins with an empty file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        start(c.level);
        int err;
        LDAPDn *dn = ldap_dn_parse(c.input, 98, &err);
        std::string trace = stop();
        ldap_dn_free(dn);
        EXPECT_EQ(trace, c.expected);
    }
}

// The machines trace the rest of the text when they start, cut at a
// kilobyte, so the trace of a long DN grows with its length, not its square.
TEST_F(DnTrace, TraceOfALongDnStaysLinear)
{
    // The text ends with a comma after the last RDN, yet the count expected below is exactly the
    // number of RDNs: the trailing comma adds no element.
    std::string text;
    const int rdns = 5000;
    for (int i = 0; i < rdns; i++)
        text += "ou=unit" + std::to_string(i) + ",";
    start(LEVEL_DN);
    int err;
    LDAPDn *dn = ldap_dn_parse(text.c_str(), 98, &err);
    std::string trace = stop();
    ASSERT_EQ(err, 0);
    EXPECT_EQ(dn->dn_count, rdns);
    ldap_dn_free(dn);
    // The bound is 5000 * 4096 = 20,480,000 bytes: two rests of 1024 per RDN fit with room for the
    // other records. The text has 58,890 characters, so uncut rests, averaging about half of that,
    // would take some 147 million bytes for one machine alone.
    EXPECT_LT(trace.size(), static_cast<size_t>(rdns) * 4096);
    std::string first_rest = text.substr(0, 1024);
    // The ", " after the text fixes the cut at exactly 1024 characters, because a shorter or
    // longer rest would not be followed by it there.
    EXPECT_NE(trace.find("Looking for end of attribute type in " + first_rest + ", "), std::string::npos);
}

// Comparing the whole trace shows that the name is the only record this call leaves at the general
// level.
TEST_F(DnTrace, Dn2UfnTracesItsName)
{
    start(LEVEL_GENERAL);
    char *ufn = ldap_dn2ufn("cn=a");
    std::string trace = stop();
    EXPECT_STREQ(ufn, "a");
    ldap_memfree(ufn);
    EXPECT_EQ(trace, Records().add("ldap_dn2ufn\n").text());
}

// Level 0 silences even the parser errors that every other level shows, which is why a bad OID is
// parsed here besides a good DN.
TEST_F(DnTrace, NothingIsWrittenWithTheTraceOff)
{
    start(0);
    int err;
    ldap_dn_free(ldap_dn_parse("OID.2.x=a", 98, &err));
    LDAPDn *dn = ldap_dn_parse("cn=a", 98, &err);
    ldap_dn_dump(dn);
    ldap_dn_free(dn);
    EXPECT_EQ(stop(), "");
}

// The DN is parsed before the trace starts, so only the dump is recorded. The escape \2C is the
// hexadecimal code of a comma, and the dump shows the decoded value "b, c".
TEST_F(DnTrace, DumpOfAParsedDn)
{
    int err;
    LDAPDn *dn = ldap_dn_parse("cn=a+sn=b\\2C c,o=x", 98, &err);
    ASSERT_EQ(err, 0);
    start(LEVEL_ERROR); // the dump's class is shown at any level
    ldap_dn_dump(dn);
    std::string trace = stop();
    ldap_dn_free(dn);
    EXPECT_EQ(trace, Records()
                         .add("\nNumber of DN elements=%d\n", 2)
                         .add("\tNumber of RDN elements=%d\n", 2)
                         .add("\t\t%d -> %s=%s\n", 0, "cn", "a")
                         .add("\t\t%d -> %s=%s\n", 1, "sn", "b, c")
                         .add("\tNumber of RDN elements=%d\n", 1)
                         .add("\t\t%d -> %s=%s\n", 0, "o", "x")
                         .text());
}

// The records are built by hand on the stack, so they must not be passed to ldap_dn_free. The
// inner ones come first because the outer ones point to them.
TEST_F(DnTrace, DumpOfIncompleteRecords)
{
    LDAPAva first = {const_cast<char *>("cn"), nullptr};
    LDAPAva second = {nullptr, const_cast<char *>("v")};
    LDAPRdnElem elem2 = {second, nullptr};
    LDAPRdnElem elem1 = {first, &elem2};
    // The dump goes by this count and not by the end of the list: index 2 has no element and gets
    // the same error line as index 1, whose name is null.
    LDAPRdn rdn = {&elem1, 3, nullptr}; // one element more than the list holds
    LDAPDn dn = {&rdn, 1, nullptr, nullptr};
    start(LEVEL_GENERAL);
    ldap_dn_dump(&dn);
    // A null DN adds nothing: the expected text ends with the third element of the first dump.
    ldap_dn_dump(nullptr);
    std::string trace = stop();
    EXPECT_EQ(trace, Records()
                         .add("\nNumber of DN elements=%d\n", 1)
                         .add("\tNumber of RDN elements=%d\n", 3)
                         .add("\t\t%d -> %s=NULL\n", 0, "cn")
                         .add("\t\t%d -> Error - NULL RDN or RDN name!\n", 1)
                         .add("\t\t%d -> Error - NULL RDN or RDN name!\n", 2)
                         .text());
}

} // namespace
