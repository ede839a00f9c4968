// The trace facility: class masks, record prefixes, the dump frame, the trace
// file and the one-time reading of the environment.

#include "child_process.h"

#include "libdebug/trace.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// "T<n>" as trace lines print the calling thread: the low 32 bits of its
// pthread_t as a signed number.
std::string thread_tag()
{
    // pthread_t is an opaque type, so its bytes are copied instead of converted. The signed cast
    // can give a negative tag: low bits 0xF0000000 print as T-268435456, which is why the patterns
    // below allow a minus sign.
    pthread_t self = pthread_self();
    std::uint64_t id = 0;
    std::memcpy(&id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    return "T" + std::to_string(static_cast<int>(static_cast<std::uint32_t>(id)));
}

// The newline that ends the text does not produce an extra empty element: "a\nb\n" gives two
// lines. The line counts checked below rely on this.
std::vector<std::string> split_lines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Sends the trace to a fresh file for the duration of a test and restores
// the standard error stream and level 0 afterwards.
class TraceToFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = make_temp_file();
        ASSERT_FALSE(path_.empty());
        ASSERT_EQ(ldap_set_debug_file(path_.c_str()), 0);
    }
    void TearDown() override
    {
        // Tracing is switched off before the stream goes back to standard error, and the file is
        // unlinked after the library has let go of it.
        ldap_set_debug_level(0);
        ldap_set_debug_file("stderr");
        unlink(path_.c_str());
    }
    std::string output() const { return read_file(path_); }
    // Empties the trace file; the library keeps appending to it.
    void truncate_output() const
    {
        // Opening for writing is enough to cut the file to length 0. The library's own stream
        // stays open and, as it appends, its next record starts at the new beginning.
        std::FILE *file = std::fopen(path_.c_str(), "w");
        ASSERT_NE(file, nullptr);
        std::fclose(file);
    }
    std::string path_;
};

// ---- Class masks ---------------------------------------------------------

struct MaskCase {
    // A class is written when its mask and the level share at least one bit. The mask follows from
    // the upper 16 bits of trace_class.
    int level;
    unsigned int trace_class;
    bool written;
};

TEST_F(TraceToFile, ClassMaskMeetsLevel)
{
    const MaskCase cases[] = {
        {1, LDAP_TRC_GENERAL, true},
        {1, LDAP_TRC_XLATE, true}, // mask 0x0009 shows for bit 0x0001
        {1, LDAP_TRC_BER, false},
        {1, LDAP_TRC_CONN, false},
        {1, LDAP_TRC_ANY, true},
        {0x0008, LDAP_TRC_CONN, true},
        {0x0008, LDAP_TRC_XLATE, true},
        {0x0008, LDAP_TRC_GENERAL, false},
        {0x0010, LDAP_TRC_BER, true},
        {0x0010, LDAP_TRC_XLATE, false},
        {0x0800, LDAP_TRC_DN, true},
        {0x4000, LDAP_TRC_REFERRAL, true},
        {0x8000, LDAP_TRC_ERROR, true},
        {0x8000, LDAP_TRC_DUMP, true}, // mask 0x9000
        {0x1000, LDAP_TRC_DUMP, true},
        {0x1000, LDAP_TRC_ERROR, false},
        {0x0002, 0xC8020000u, true},
        {0x0400, 0xC80C0000u, true},
        {0x10000, LDAP_TRC_ANY, false}, // no class mask reaches above 16 bits
        {0, LDAP_TRC_ANY, false},
        {-1, LDAP_TRC_GENERAL, true},
        {-1, LDAP_TRC_ANY, true},
        {-1, 0xC8140000u, false}, // beyond the table: no mask
        {-1, 0xC8000000u, false},
        {-1, 0x12340000u, false},
        {1, LDAP_TRC_GENERAL | 0x1234u, true}, // the low 16 bits do not matter
    };
    for (const MaskCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "level " << c.level << " class " << std::hex
                                          << c.trace_class);
        // Emptying the file for each case makes "output is not empty" a statement about this case
        // alone.
        truncate_output();
        ldap_set_debug_level(c.level);
        // The yes-or-no query and the print function must agree. For example, mask 0x0009 and
        // level 0x0008 share bit 0x0008, so both say yes, while level 0x0010 shares no bit with
        // it.
        EXPECT_EQ(quv::trace_class_enabled(c.trace_class), c.written);
        ldap_debug_print(c.trace_class, "record of the case\n");
        EXPECT_EQ(!output().empty(), c.written);
    }
}

TEST_F(TraceToFile, LevelZeroWritesNothing)
{
    ldap_set_debug_level(0);
    EXPECT_EQ(ldap_get_debug_level(), 0);
    // Walks the upper half from 0xC801 to 0xC813, 19 class codes, and tries the function and the
    // macro with each.
    for (unsigned int code = 0xC8010000u; code <= 0xC8130000u; code += 0x10000u) {
        ldap_debug_print(code, "never written %d\n", 1);
        LDAP_TRACE(code, "never written either %d\n", 2);
    }
    EXPECT_EQ(output(), "");
}

TEST_F(TraceToFile, MacroSkipsArgumentsWhenOff)
{
    // The counter moves only if the macro evaluates its argument. Callers can therefore pass
    // costly expressions, but must not put needed side effects into them, since these vanish while
    // tracing is off.
    int evaluated = 0;
    auto count = [&] { return ++evaluated; };
    ldap_set_debug_level(0);
    LDAP_TRACE(LDAP_TRC_GENERAL, "value %d\n", count());
    EXPECT_EQ(evaluated, 0);
    ldap_set_debug_level(1);
    LDAP_TRACE(LDAP_TRC_GENERAL, "value %d\n", count());
    EXPECT_EQ(evaluated, 1);
}

TEST_F(TraceToFile, LevelPointerVariant)
{
    // The level is taken from the integer pointed to. A null pointer changes nothing, so the
    // second query still returns 0x8000.
    int level = 0x8000;
    ldap_set_debug_level_ptr(&level);
    EXPECT_EQ(ldap_get_debug_level(), 0x8000);
    ldap_set_debug_level_ptr(nullptr);
    EXPECT_EQ(ldap_get_debug_level(), 0x8000);
}

// ---- Record prefixes -----------------------------------------------------

TEST_F(TraceToFile, RecordPrefixDependsOnFormatLength)
{
    ldap_set_debug_level(1);
    // The format has 9 characters, enough for a prefix. Short formats go out bare so that a caller
    // can build up one line from several calls.
    ldap_debug_print(LDAP_TRC_GENERAL, "hello %d\n", 42);
    ldap_debug_print(LDAP_TRC_GENERAL, "%s ", "frag"); // 3 characters: no prefix
    ldap_debug_print(LDAP_TRC_GENERAL, "12345");        // 5 characters: no prefix
    ldap_debug_print(LDAP_TRC_GENERAL, "\n");
    ldap_debug_print(LDAP_TRC_GENERAL, "123456\n"); // 7 characters: prefix
    std::vector<std::string> lines = split_lines(output());
    // Five calls make three lines: "frag ", "12345" and the lone newline join into one line
    // without a prefix.
    ASSERT_EQ(lines.size(), 3u);
    const std::string stamp = R"(\d{3}:\d{2}:\d{2}:\d{2} )";
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(stamp + thread_tag() + " hello 42")))
        << lines[0];
    EXPECT_EQ(lines[1], "frag 12345");
    EXPECT_TRUE(std::regex_match(lines[2], std::regex(stamp + thread_tag() + " 123456")))
        << lines[2];
}

TEST_F(TraceToFile, TimeStampIsUtcDayOfYearAndTime)
{
    ldap_set_debug_level(1);
    // The clock is read on both sides of the record because a second may tick over in between; a
    // stamp that fits either reading is accepted.
    time_t before = time(nullptr);
    ldap_debug_print(LDAP_TRC_GENERAL, "stamped record\n");
    time_t after = time(nullptr);
    std::string line = output();
    // The stamp is three digits, three groups of a colon and two digits, and a space: 3 + 9 + 1 =
    // 13 characters.
    ASSERT_GE(line.size(), 13u);
    auto stamp_of = [](time_t t) {
        struct tm parts;
        gmtime_r(&t, &parts);
        char text[32];
        // tm_yday counts from 0, so 1 January shows as 000.
        std::snprintf(text, sizeof text, "%.3d:%.2d:%.2d:%.2d ", parts.tm_yday, parts.tm_hour,
                      parts.tm_min, parts.tm_sec);
        return std::string(text);
    };
    std::string stamp = line.substr(0, 13);
    EXPECT_TRUE(stamp == stamp_of(before) || stamp == stamp_of(after)) << stamp;
}

TEST_F(TraceToFile, VprintFormatsLikePrint)
{
    ldap_set_debug_level(0x8000);
    // ldap_debug_vprint takes a va_list, and a variadic function is needed to make one; this
    // lambda is that wrapper.
    auto vprint = [](unsigned int cls, const char *format, ...) {
        va_list args;
        va_start(args, format);
        ldap_debug_vprint(cls, format, args);
        va_end(args);
    };
    vprint(LDAP_TRC_ERROR, "Error - %s rc=%d\n", "something", 7);
    // Level 0x8000 has no bit in common with the general class, so the va_list variant has to
    // filter this record just as the print function does.
    vprint(LDAP_TRC_GENERAL, "not written %d\n", 1);
    std::string text = output();
    EXPECT_NE(text.find(thread_tag() + " Error - something rc=7\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("not written"), std::string::npos);
}

// ---- Dumps -----------------------------------------------------------------

const std::string border = "+" + std::string(57, '-') + "+";

// The address is cut to its low 32 bits to fill eight hexadecimal digits, and the length is
// hexadecimal too: 20 shows as 0014. The finished line has 59 characters, as wide as the border.
std::string header_line(const void *address, int length)
{
    char text[64];
    std::snprintf(text, sizeof text, "|OSet| Address = %08X  Length = %04X |     ASCII      |",
                  static_cast<unsigned int>(reinterpret_cast<std::uintptr_t>(address)), length);
    return text;
}

// Dump lines carry the thread tag, a colon and a tab, but no time stamp. The prefix is checked on
// every line and then removed, so that the frame can be compared by itself.
std::vector<std::string> dumped_lines(const std::string &text)
{
    std::vector<std::string> lines;
    const std::string prefix = thread_tag() + ":\t";
    for (const std::string &line : split_lines(text)) {
        EXPECT_EQ(line.compare(0, prefix.size(), prefix), 0) << line;
        lines.push_back(line.substr(prefix.size()));
    }
    return lines;
}

TEST_F(TraceToFile, DumpFrameByteForByte)
{
    const char data[] = "0123456789ABCDEFGHIJ";
    // 20 bytes fill one row of 16 and leave 4 for a second row at offset 0010. The short row is
    // padded with 27 blanks, 24 for three missing groups and 3 for the spaces between them, so the
    // right-hand column stays aligned. The title "Test" leaves 57 - 4 = 53 blanks, 26 before it
    // and 27 after.
    ldap_debug_dump(data, 20, "Test");
    std::vector<std::string> expected = {
        border,
        "|" + std::string(26, ' ') + "Test" + std::string(27, ' ') + "|",
        border,
        header_line(data, 20),
        border,
        "|0000|30313233 34353637 38394142 43444546|0123456789ABCDEF|",
        "|0010|4748494A" + std::string(27, ' ') + "|GHIJ" + std::string(12, ' ') + "|",
        border,
    };
    std::string text = output();
    EXPECT_EQ(dumped_lines(text), expected);
    // Every line is 59 characters between the "T<n>:\t" prefix and the line end.
    for (const std::string &line : dumped_lines(text)) {
        EXPECT_EQ(line.size(), 59u);
    }
}

TEST_F(TraceToFile, DumpShowsPrintableBytesOnly)
{
    // The values sit on both sides of the printable range: 0x1F and 0x7F become dots, while 0x20
    // and 0x7E are shown as they are. The bar and the dot are ordinary printable characters, so a
    // bar in the data looks like a column edge, and a dot looks like a replaced byte.
    const unsigned char data[16] = {0x00, 0x1F, 0x20, 0x7E, 0x7F, 0x80, 0xFF, 'a',
                                    'Z',  '|',  '.',  0x0A, 0x09, 0x41, 0x42, 0x43};
    ldap_debug_dump(data, 16, nullptr);
    std::vector<std::string> lines = dumped_lines(output());
    ASSERT_EQ(lines.size(), 5u); // no title: border, header, border, data, border
    EXPECT_EQ(lines[0], border);
    EXPECT_EQ(lines[3], "|0000|001F207E 7F80FF61 5A7C2E0A 09414243|.. ~...aZ|...ABC|");
    EXPECT_EQ(lines[4], border);
}

// shown_length is the value expected in the header. A negative length appears as 0, but a null
// address keeps the length that was passed, here 20.
struct FrameCase {
    const char *name;
    bool null_address;
    short length;
    int shown_length;
};

TEST_F(TraceToFile, DumpWithoutDataPrintsOnlyTheFrame)
{
    // These bytes must not appear in the output: the four cases have either no usable length or no
    // address. The value -32768 has no positive counterpart in a short, so it tests the sign
    // handling at its limit.
    const char data[] = "some bytes that are never shown";
    const FrameCase cases[] = {
        {"length 0", false, 0, 0},
        {"negative length", false, -1, 0},
        {"most negative length", false, -32768, 0},
        {"null address", true, 20, 20},
    };
    for (const FrameCase &c : cases) {
        SCOPED_TRACE(c.name);
        truncate_output();
        const void *address = c.null_address ? nullptr : data;
        ldap_debug_dump(address, c.length, "T");
        // With no data rows, the border below the header and the closing border follow each other
        // directly.
        std::vector<std::string> expected = {
            border, "|" + std::string(28, ' ') + "T" + std::string(28, ' ') + "|",
            border, header_line(address, c.shown_length),
            border, border,
        };
        EXPECT_EQ(dumped_lines(output()), expected);
    }
}

TEST_F(TraceToFile, DumpTitlePlacementAndCut)
{
    // Column 0 holds the bar and 57 columns are free, so the title starts at 1 + (57 - shown) / 2,
    // rounded down. Length 2 gives 1 + 27 = 28, and length 55 gives 1 + 1 = 2. From 57 characters
    // on the title fills the line, and the rest is cut off.
    struct TitleCase {
        std::size_t length;
        std::size_t position; // first column of the title
        std::size_t shown;    // characters of the title that are shown
    };
    const TitleCase cases[] = {
        {1, 29, 1}, {2, 28, 2}, {55, 2, 55}, {56, 1, 56}, {57, 1, 57}, {58, 1, 57}, {70, 1, 57},
    };
    for (const TitleCase &c : cases) {
        SCOPED_TRACE(::testing::Message() << "title length " << c.length);
        truncate_output();
        std::string title;
        // The repeating alphabet makes neighbouring characters differ, so a title that is shifted
        // or cut at the wrong end does not match.
        for (std::size_t i = 0; i < c.length; ++i)
            title += static_cast<char>('a' + i % 26);
        ldap_debug_dump("x", 1, title.c_str());
        std::vector<std::string> lines = dumped_lines(output());
        ASSERT_GE(lines.size(), 2u);
        // The expected line starts as blanks between two bars and the visible part of the title is
        // laid over it, so the padding on both sides is checked as well.
        std::string expected(59, ' ');
        expected[0] = '|';
        expected[58] = '|';
        expected.replace(c.position, c.shown, title.substr(0, c.shown));
        EXPECT_EQ(lines[1], expected);
    }
}

TEST_F(TraceToFile, DumpIgnoresTheLevel)
{
    ldap_set_debug_level(0);
    // The dump is written at level 0, so a caller that wants it to depend on the level has to test
    // for that itself.
    ldap_debug_dump("x", 1, "");
    EXPECT_EQ(split_lines(output()).size(), 5u); // an empty title draws no title box
}

// ---- Trace file selection --------------------------------------------------

// Runs body with the standard error stream redirected to a file and returns
// what was written there.
template <typename Body>
std::string capture_stderr(Body body)
{
    std::string path = make_temp_file();
    // Text buffered earlier must reach the old destination before descriptor 2 is switched. The
    // second flush, after body, has the opposite purpose: it pushes the new text into the file
    // before the old descriptor returns.
    std::fflush(stderr);
    int saved = dup(2);
    std::FILE *sink = std::fopen(path.c_str(), "w");
    // Redirecting the descriptor, not the stdio stream, leaves the stderr object in place for the
    // library. The sink stream is used just for its descriptor.
    dup2(fileno(sink), 2);
    body();
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::fclose(sink);
    std::string text = read_file(path);
    unlink(path.c_str());
    return text;
}

TEST_F(TraceToFile, SetDebugFileSelectsTheStream)
{
    ldap_set_debug_level(1);
    // The name returned is the path as it was given. For the standard error stream it is a null
    // pointer, as checked further down.
    EXPECT_STREQ(ldap_get_debug_file(), path_.c_str());
    ldap_debug_print(LDAP_TRC_GENERAL, "into the file\n");

    // Reopening appends.
    ASSERT_EQ(ldap_set_debug_file(path_.c_str()), 0);
    ldap_debug_print(LDAP_TRC_GENERAL, "appended\n");
    std::vector<std::string> lines = split_lines(output());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[1].find("appended"), std::string::npos);

    // "stderr" closes the file and sends output to the standard error stream.
    std::string err = capture_stderr([] {
        EXPECT_EQ(ldap_set_debug_file("stderr"), 0);
        EXPECT_EQ(ldap_get_debug_file(), nullptr);
        ldap_debug_print(LDAP_TRC_GENERAL, "on standard error\n");
    });
    EXPECT_NE(err.find("on standard error\n"), std::string::npos) << err;
    // The file still has its two lines, so the third record went to standard error alone and not
    // to both places.
    EXPECT_EQ(split_lines(output()).size(), 2u);
}

TEST_F(TraceToFile, SetDebugFileRefusals)
{
    ldap_set_debug_level(1);
    // name_after is what ldap_get_debug_file must return after the refusal: null for a missing or
    // empty path, but the requested name for a path that could not be opened.
    struct RefusalCase {
        const char *path;
        int result;
        const char *name_after;
    };
    const RefusalCase cases[] = {
        {nullptr, EINVAL, nullptr},
        {"", EINVAL, nullptr},
        {"/nonexistent-quv-dir/trace.log", ENOENT, "/nonexistent-quv-dir/trace.log"},
    };
    for (const RefusalCase &c : cases) {
        SCOPED_TRACE(c.path != nullptr ? c.path : "(null)");
        // Each refusal leaves the trace on standard error, so the file is selected again to give
        // every case an open file to close.
        ASSERT_EQ(ldap_set_debug_file(path_.c_str()), 0);
        std::string err = capture_stderr([&] {
            EXPECT_EQ(ldap_set_debug_file(c.path), c.result);
            if (c.name_after == nullptr) {
                EXPECT_EQ(ldap_get_debug_file(), nullptr);
            } else {
                EXPECT_STREQ(ldap_get_debug_file(), c.name_after);
            }
            // A refused file does not silence the trace: the record has to turn up in the captured
            // standard error and, by the check after the loop, not in the earlier file.
            ldap_debug_print(LDAP_TRC_GENERAL, "falls back to standard error\n");
        });
        // The previous file was closed in every case.
        EXPECT_NE(err.find("falls back to standard error\n"), std::string::npos);
    }
    EXPECT_EQ(output().find("falls back"), std::string::npos);
}

// Records of concurrent threads never interleave, also while the level and
// the trace file change underneath them.
TEST_F(TraceToFile, ConcurrentRecordsStayWhole)
{
    ldap_set_debug_level(1);
    constexpr int threads = 4;
    constexpr int records = 100;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([t] {
            for (int i = 0; i < records; ++i) {
                ldap_debug_print(LDAP_TRC_GENERAL, "worker %d record %d with a payload\n", t, i);
                // True for i = 0, 25, 50 and 75, so four dumps per thread are mixed in. A dump
                // spans several lines, and its 17 bytes need two data rows.
                if (i % 25 == 0)
                    ldap_debug_dump("abcdefghijklmnopq", 17, "concurrent dump");
            }
        });
    }
    for (int i = 0; i < 50; ++i) {
        // The level alternates between 1 and 0x11. Both contain bit 0x0001, so the general class
        // stays enabled throughout and no record may be missing at the end.
        ldap_set_debug_level(i % 2 == 0 ? 1 : 0x11);
        (void)ldap_get_debug_file();
    }
    // All workers must have finished before the file is read, or the count would depend on timing.
    for (std::thread &w : workers)
        w.join();

    int record_lines = 0;
    const std::regex record(R"(\d{3}:\d{2}:\d{2}:\d{2} T-?\d+ worker \d record \d+ with a payload)");
    // A dump line is the tag, a colon, a tab and 59 characters that begin and end with a bar or a
    // plus sign. A line torn by another thread would fit neither pattern.
    const std::regex dump(R"(T-?\d+:\t[+|].{57}[+|])");
    for (const std::string &line : split_lines(output())) {
        if (std::regex_match(line, record)) {
            ++record_lines;
        } else {
            EXPECT_TRUE(std::regex_match(line, dump)) << line;
        }
    }
    // 4 threads with 100 records each make 400. Dump lines are checked for their shape but not
    // counted.
    EXPECT_EQ(record_lines, threads * records);
}

// ---- Environment, read once per process (in child processes) --------------

struct LevelCase {
    // from_env is 1 when the text was accepted as a number, which is not the same as a level other
    // than 0: "-" is accepted and gives level 0.
    const char *value; // nullptr: LDAP_DEBUG unset
    std::optional<int> preset;
    int level;
    int from_env;
};

std::string first_report(int level, int from_env, const char *file)
{
    return "first level=" + std::to_string(level) + " from_env=" + std::to_string(from_env) +
           " file=" + file + "\n";
}

TEST(DebugEnvironment, LevelFromLdapDebug)
{
    // The accepted form is one optional prefix, "-" or "0x", followed by nothing but decimal
    // digits, possibly none. The value is then read in base 10, so anything after "0x" counts as
    // 0; this is why "0x100000000" passes while 4294967296 is too large. 4294967295 has all 32
    // bits set and becomes -1 as a signed integer.
    const LevelCase cases[] = {
        {"1", {}, 1, 1},
        {"65535", {}, 65535, 1},
        {"-1", {}, -1, 1},           // every class
        {"-5", {}, -5, 1},
        {"abc", {}, 0, 0},
        {"12x", {}, 0, 0},
        {"", {}, 0, 0},
        {"abc", 7, 0, 0},            // an invalid value also clears a preset level
        {nullptr, 7, 7, 0},          // unset: the preset level stays
        {nullptr, {}, 0, 0},
        {"-", {}, 0, 1},             // nothing after the prefix is valid
        {"0x", {}, 0, 1},
        {"0x10", {}, 0, 1},          // decimal digits after "0x": valid, read in base 10 as 0
        {"0xff", {}, 0, 0},          // the value is decimal: hexadecimal digits are invalid
        {"0xfF", {}, 0, 0},
        {"0x1g", {}, 0, 0},
        {"0X10", {}, 0, 0},          // only a lower-case x is a prefix
        {"--1", {}, 0, 0},
        {"-0x1", {}, 0, 0},          // one prefix only
        {" 1", {}, 0, 0},
        {"4294967295", {}, -1, 1},   // read as a 32-bit mask
        {"4294967296", {}, 0, 0},    // does not fit 32 bits
        {"0xFFFFFFFF", {}, 0, 0},
        {"0x100000000", {}, 0, 1},
    };
    for (const LevelCase &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? std::string("LDAP_DEBUG=") + c.value : "unset");
        ChildEnvironment env;
        // An unset variable and an empty one are different cases, so a null value adds nothing to
        // the child's environment.
        if (c.value != nullptr)
            env.emplace_back("LDAP_DEBUG", c.value);
        ChildResult child = run_child(env, c.preset);
        ASSERT_EQ(child.exit_status, 0) << child.err;
        std::vector<std::string> lines = split_lines(child.out);
        ASSERT_EQ(lines.size(), 2u) << child.out;
        // first_report ends with a newline that split_lines has removed, so it is put back for the
        // comparison.
        EXPECT_EQ(lines[0] + "\n", first_report(c.level, c.from_env, "NULL"));
        // The environment is read once: changing LDAP_DEBUG and calling
        // ldap_debug_time_init again changes nothing.
        EXPECT_EQ(lines[1], "second level=" + std::to_string(c.level) +
                                " from_env=" + std::to_string(c.from_env) + " file=NULL");
        // Cases with a preset are left out, because with a preset the child has a level set before
        // the environment is read.
        if (c.level == 0 && !c.preset) {
            EXPECT_EQ(child.err, ""); // no output at all while tracing is off
        }
    }
}

TEST(DebugEnvironment, TimeStampsAndTheirSwitch)
{
    const std::string stamp = R"(\d{3}:\d{2}:\d{2}:\d{2} )";
    struct TimeCase {
        const char *value;
        bool stamped;
    };
    // Only the exact upper-case word FALSE turns the stamp off; the lower-case spelling leaves it
    // on.
    const TimeCase cases[] = {{nullptr, true}, {"false", true}, {"TRUE", true}, {"FALSE", false}};
    for (const TimeCase &c : cases) {
        SCOPED_TRACE(c.value != nullptr ? c.value : "unset");
        ChildEnvironment env = {{"LDAP_DEBUG", "1"}};
        if (c.value != nullptr)
            env.emplace_back("LDAP_DEBUG_TIME", c.value);
        ChildResult child = run_child(env);
        ASSERT_EQ(child.exit_status, 0);
        // A record that is missing leaves its string empty, which matches neither pattern, so the
        // absence is reported too.
        std::string one, two;
        for (const std::string &line : split_lines(child.err)) {
            if (line.find("child record one") != std::string::npos)
                one = line;
            if (line.find("child record two") != std::string::npos)
                two = line;
        }
        std::regex with_stamp(stamp + R"(T-?\d+ child record one)");
        std::regex without_stamp(R"(T-?\d+ child record one)");
        EXPECT_TRUE(std::regex_match(one, c.stamped ? with_stamp : without_stamp)) << one;
        // LDAP_DEBUG_TIME is read again at every ldap_debug_time_init; the
        // child sets it to FALSE before the second record.
        EXPECT_TRUE(std::regex_match(two, std::regex(R"(T-?\d+ child record two)"))) << two;
    }
}

TEST(DebugEnvironment, TraceFileFromLdapDebugFile)
{
    std::string path = make_temp_file();
    {
        std::FILE *seed = std::fopen(path.c_str(), "w");
        ASSERT_NE(seed, nullptr);
        // This content is there to tell appending from overwriting: it must still open the file
        // after the child has traced into it.
        std::fputs("earlier content\n", seed);
        std::fclose(seed);
    }
    ChildResult child = run_child({{"LDAP_DEBUG", "1"}, {"LDAP_DEBUG_FILE", path}});
    ASSERT_EQ(child.exit_status, 0);
    ASSERT_FALSE(child.out.empty());
    EXPECT_EQ(split_lines(child.out)[0] + "\n", first_report(1, 1, path.c_str()));
    // With a trace file in use, nothing may reach standard error as well.
    EXPECT_EQ(child.err, "");
    std::string text = read_file(path);
    EXPECT_EQ(text.rfind("earlier content\n", 0), 0u) << text; // opened for appending
    EXPECT_NE(text.find("child record one\n"), std::string::npos);
    EXPECT_NE(text.find("child record two\n"), std::string::npos);
    unlink(path.c_str());

    // A file that cannot be opened keeps its name; output goes to standard error.
    const char *bad = "/nonexistent-quv-dir/trace.log";
    child = run_child({{"LDAP_DEBUG", "1"}, {"LDAP_DEBUG_FILE", bad}});
    ASSERT_EQ(child.exit_status, 0);
    ASSERT_FALSE(child.out.empty());
    EXPECT_EQ(split_lines(child.out)[0] + "\n", first_report(1, 1, bad));
    EXPECT_NE(child.err.find("child record one\n"), std::string::npos);
}

// ---- Unloading -------------------------------------------------------------------------

int open_descriptor_count()
{
    // The count includes the entries "." and ".." and the descriptor opendir itself holds. They
    // are in every count alike, so only differences between two counts mean anything. A result of
    // -1 says that the directory could not be opened.
    DIR *directory = opendir("/proc/self/fd");
    if (directory == nullptr)
        return -1;
    int count = 0;
    while (readdir(directory) != nullptr)
        count++;
    closedir(directory);
    return count;
}

// A plug-in that links the library opens the trace file named by
// LDAP_DEBUG_FILE in its own copy of the trace; unloading the plug-in closes
// it (and frees its name, which the leak checker of the ASan build sees), so
// that loading and unloading again and again leaves no descriptor behind.
TEST(DebugUnload, TraceFileIsClosedWhenAPluginIsUnloaded)
{
    std::string path = make_temp_file();
    // The variables are set in this process, not in a child, because the plug-in is loaded here
    // and its copy of the trace reads them here.
    ASSERT_EQ(setenv("LDAP_DEBUG_FILE", path.c_str(), 1), 0);
    ASSERT_EQ(setenv("LDAP_DEBUG", "1", 1), 0);
    int before = open_descriptor_count();
    // Repeating the cycle shows a descriptor that is left behind on each unload, and that a
    // plug-in loaded again opens its file again.
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        void *plugin = dlopen(QUV_TRACE_PLUGIN, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(plugin, nullptr) << dlerror();
        auto write = reinterpret_cast<void (*)()>(dlsym(plugin, "trace_plugin_write"));
        ASSERT_NE(write, nullptr);
        write();
        // The one additional descriptor is the trace file. Without this check the test would also
        // pass if the file had not been opened at all.
        EXPECT_EQ(open_descriptor_count(), before + 1);
        ASSERT_EQ(dlclose(plugin), 0);
        // RTLD_NOLOAD returns a handle only for a library that is still in memory, so null proves
        // that dlclose really unloaded it. If it stayed loaded, its cleanup would not have run and
        // the next check would fail for another reason.
        EXPECT_EQ(dlopen(QUV_TRACE_PLUGIN, RTLD_NOW | RTLD_NOLOAD), nullptr) << "the plug-in stays loaded";
        EXPECT_EQ(open_descriptor_count(), before);
    }
    // The environment belongs to the whole process, so the variables are removed before other
    // tests can read them.
    unsetenv("LDAP_DEBUG_FILE");
    unsetenv("LDAP_DEBUG");
    std::string text = read_file(path);
    EXPECT_NE(text.find("trace plug-in loaded\n"), std::string::npos) << text;
    unlink(path.c_str());
}

} // namespace
