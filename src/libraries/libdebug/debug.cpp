// The process-wide debug trace: class masks, the trace level, the trace file,
// time stamps, formatted records and hex dumps.
//
// A record is written only when the mask of its class meets the trace level.
// The level and the time-stamp flag are read without a lock on every trace
// call, so they are relaxed atomics; the trace file and its name change only
// under trace_lock, which also serialises whole records and whole dumps so
// that lines of different threads never interleave. trace_lock is not
// recursive: nothing done while it is held may trace. The environment helpers
// trace while holding the environment lock, so the lock order is environment
// before trace, and this file never takes the environment lock while holding
// trace_lock.

#include "libdebug/trace.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string_view>

namespace quv {

std::atomic<int> debug_level{0};

namespace {

// 1 once a valid LDAP_DEBUG value was read.
std::atomic<int> debug_level_from_env{0};

// 1 while records carry a time stamp; cleared only by LDAP_DEBUG_TIME=FALSE.
std::atomic<int> debug_time_stamps{1};

// The trace file and its name; both guarded by trace_lock. Output goes to
// the standard error stream unless both are set.
char *debug_file_name = nullptr;
FILE *debug_file = nullptr;

// Statically initialised, so tracing works before the environment is read.
pthread_mutex_t trace_lock = PTHREAD_MUTEX_INITIALIZER;

pthread_once_t environment_once = PTHREAD_ONCE_INIT;

// Masks of the 19 trace classes 0xC8010000 to 0xC8130000, indexed by the
// high 16 bits of the class code less 0xC801. The translation class shows
// for the general and the connection bits, the dump class for the error bit
// and bit 0x1000, and the last class for any bit at all.
constexpr unsigned int class_masks[] = {
    0x0001, 0x0002, 0x0004, 0x0008, 0x0009, 0x0010, 0x0020, 0x0040, 0x0080, 0x0100,
    0x0200, 0x0400, 0x0800, 0x1000, 0x2000, 0x4000, 0x8000, 0x9000, 0xFFFF,
};
constexpr unsigned int first_class_index = 0xC801;

// The mask of a class code; codes outside the table have none and are
// never written.
unsigned int class_mask(unsigned int trace_class)
{
    unsigned int high = trace_class >> 16;
    if (high < first_class_index || high - first_class_index >= std::size(class_masks))
        return 0;
    return class_masks[high - first_class_index];
}

// The calling thread's identifier as printed in trace lines: the low 32
// bits of pthread_self() as a signed decimal.
int thread_number()
{
    pthread_t self = pthread_self();
    std::uint64_t id = 0;
    std::memcpy(&id, &self, sizeof self < sizeof id ? sizeof self : sizeof id);
    return static_cast<int>(static_cast<std::uint32_t>(id));
}

class TraceLock {
public:
    TraceLock() { pthread_mutex_lock(&trace_lock); }
    ~TraceLock() { pthread_mutex_unlock(&trace_lock); }
    TraceLock(const TraceLock &) = delete;
    TraceLock &operator=(const TraceLock &) = delete;
};

// The stream records go to; trace_lock must be held.
FILE *trace_stream()
{
    if (debug_file_name != nullptr && debug_file != nullptr)
        return debug_file;
    return stderr;
}

// Closes the trace file and forgets its name; trace_lock must be held.
void drop_trace_file()
{
    if (debug_file != nullptr)
        fclose(debug_file);
    debug_file = nullptr;
    free(debug_file_name);
    debug_file_name = nullptr;
}

// Set, under trace_lock, once the library is being unloaded: nothing is
// written from then on.
bool trace_unloaded = false;

// Closes the trace file and frees its name when the library is unloaded: at
// the dlclose of a plug-in that links it, or at the end of the process.
// Tracing stops first, so that a thread still tracing writes neither to the
// closed stream nor, in its place, to the standard error stream.
struct TraceFileCloser {
    TraceFileCloser() = default;
    TraceFileCloser(const TraceFileCloser &) = delete;
    TraceFileCloser &operator=(const TraceFileCloser &) = delete;
    ~TraceFileCloser()
    {
        debug_level.store(0, std::memory_order_relaxed);
        TraceLock lock;
        trace_unloaded = true;
        drop_trace_file();
    }
};
TraceFileCloser trace_file_closer;

// Writes "DDD:HH:MM:SS" (day of the year counted from 0, then the time of
// day, all in UTC) into a buffer of at least 15 bytes.
void format_time_stamp(char (&buffer)[15])
{
    std::memset(buffer, 0, sizeof buffer);
    time_t now = time(nullptr);
    struct tm parts;
    if (gmtime_r(&now, &parts) == nullptr)
        return;
    snprintf(buffer, sizeof buffer, "%.3d:%.2d:%.2d:%.2d", parts.tm_yday, parts.tm_hour,
             parts.tm_min, parts.tm_sec);
}

// Writes one record. Formats of five characters or fewer are continuation
// fragments of the previous record and get no prefix.
void write_record(const char *format, va_list args)
{
    TraceLock lock;
    if (trace_unloaded)
        return;
    FILE *stream = trace_stream();
    if (format == nullptr)
        format = "(null format)\n";
    if (std::strlen(format) > 5) {
        if (debug_time_stamps.load(std::memory_order_relaxed)) {
            char stamp[15];
            format_time_stamp(stamp);
            fprintf(stream, "%s ", stamp);
        }
        fprintf(stream, "T%d ", thread_number());
    }
    vfprintf(stream, format, args);
    fflush(stream);
}

// Parses an LDAP_DEBUG value, which is decimal. The value is valid when it
// is non-empty and, after one optional leading '-' or a leading "0x"
// (lower-case x), consists of decimal digits; nothing after the prefix also
// counts as valid. The whole text is then read in base 10, so a value with
// the "0x" prefix reads as 0 (tracing off) and hexadecimal digits make it
// invalid. The level is a bit mask, so the number is taken as a 32-bit
// pattern: a magnitude above 0xFFFFFFFF makes the value invalid, and "-1"
// sets every bit.
bool parse_debug_level(std::string_view text, int &level)
{
    if (text.empty())
        return false;
    bool negative = false;
    bool zero_prefix = false;
    if (text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
    } else if (text.size() >= 2 && text[0] == '0' && text[1] == 'x') {
        zero_prefix = true;
        text.remove_prefix(2);
    }
    if (!std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    if (zero_prefix) {
        level = 0;
        return true;
    }
    std::uint64_t magnitude = 0;
    for (char c : text) {
        magnitude = magnitude * 10 + static_cast<unsigned int>(c - '0');
        if (magnitude > UINT32_MAX)
            return false;
    }
    std::uint32_t bits = static_cast<std::uint32_t>(magnitude);
    if (negative)
        bits = 0u - bits;
    level = static_cast<int>(bits);
    return true;
}

// Reads LDAP_DEBUG_FILE and LDAP_DEBUG once per process. The variables are
// read through the locked environment helpers before trace_lock is taken.
void read_environment()
{
    char *file_name = ldap_getenv("LDAP_DEBUG_FILE");
    if (file_name != nullptr) {
        // An unopenable file leaves the name set and the output on the
        // standard error stream.
        FILE *file = fopen(file_name, "a");
        TraceLock lock;
        drop_trace_file();
        debug_file_name = file_name;
        debug_file = file;
    }

    char *value = ldap_getenv("LDAP_DEBUG");
    if (value != nullptr) {
        int level = 0;
        if (parse_debug_level(value, level)) {
            debug_level.store(level, std::memory_order_relaxed);
            debug_level_from_env.store(1, std::memory_order_relaxed);
        } else {
            debug_level.store(0, std::memory_order_relaxed);
        }
        free(value);
    }
}

// One dump line of 59 characters plus its terminator.
constexpr int dump_width = 59;
using DumpLine = char[dump_width + 1];

void blank_line(DumpLine &line)
{
    std::memset(line, ' ', dump_width);
    line[dump_width] = '\0';
}

void border_line(DumpLine &line)
{
    std::memset(line, '-', dump_width);
    line[0] = '+';
    line[dump_width - 1] = '+';
    line[dump_width] = '\0';
}

void put_text(DumpLine &line, int position, std::string_view text)
{
    std::memcpy(line + position, text.data(), text.size());
}

void put_hex(DumpLine &line, int position, std::uint32_t value, int digits)
{
    static constexpr char hex[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) {
        line[position + i] = hex[value & 0xF];
        value >>= 4;
    }
}

// The four vertical bars of the header and data lines.
void put_columns(DumpLine &line)
{
    line[0] = '|';
    line[5] = '|';
    line[41] = '|';
    line[58] = '|';
}

void emit_dump_line(FILE *stream, int thread, const DumpLine &line)
{
    fprintf(stream, "T%d:\t%s\n", thread, line);
    fflush(stream);
}

} // namespace

bool trace_class_enabled(unsigned int trace_class)
{
    return (class_mask(trace_class) &
            static_cast<unsigned int>(debug_level.load(std::memory_order_relaxed))) != 0;
}

} // namespace quv

using namespace quv;

extern "C" {

void ldap_debug_print(unsigned int trace_class, const char *format, ...)
{
    if (!trace_class_enabled(trace_class))
        return;
    va_list args;
    va_start(args, format);
    write_record(format, args);
    va_end(args);
}

void ldap_debug_vprint(unsigned int trace_class, const char *format, va_list args)
{
    if (!trace_class_enabled(trace_class))
        return;
    va_list copy;
    va_copy(copy, args);
    write_record(format, copy);
    va_end(copy);
}

// Writes a framed hex and character dump: an optional title box, a header
// with the address and the length, and one line per 16 bytes. Lines are
// 59 characters and are written one by one as "T<thread>:\t<line>\n"
// without a time stamp. A negative length, a zero length or a null address
// writes only the frame; a negative length shows as 0 in the header.
void ldap_debug_dump(const void *address, short length, const char *title)
{
    if (length < 0)
        length = 0;
    const auto *bytes = static_cast<const unsigned char *>(address);
    int thread = thread_number();
    DumpLine border;
    border_line(border);
    DumpLine line;

    TraceLock lock;
    if (trace_unloaded)
        return;
    FILE *stream = trace_stream();

    if (title != nullptr && title[0] != '\0') {
        std::string_view text(title);
        if (text.size() > 56)
            text = text.substr(0, 57);
        blank_line(line);
        line[0] = '|';
        line[58] = '|';
        put_text(line, static_cast<int>(57 - text.size()) / 2 + 1, text);
        emit_dump_line(stream, thread, border);
        emit_dump_line(stream, thread, line);
    }

    emit_dump_line(stream, thread, border);
    blank_line(line);
    put_columns(line);
    put_text(line, 1, "OSet");
    put_text(line, 7, "Address = ");
    put_hex(line, 17, static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(address)), 8);
    put_text(line, 27, "Length = ");
    put_hex(line, 36, static_cast<std::uint32_t>(length), 4);
    put_text(line, 47, "ASCII");
    emit_dump_line(stream, thread, line);
    emit_dump_line(stream, thread, border);

    if (bytes != nullptr) {
        static constexpr int group_start[] = {6, 15, 24, 33};
        for (int offset = 0; offset < length; offset += 16) {
            blank_line(line);
            put_columns(line);
            put_hex(line, 1, static_cast<std::uint32_t>(offset), 4);
            for (int i = 0; i < 16 && offset + i < length; ++i) {
                unsigned char byte = bytes[offset + i];
                put_hex(line, group_start[i / 4] + 2 * (i % 4), byte, 2);
                line[42 + i] = (byte >= 0x20 && byte <= 0x7E) ? static_cast<char>(byte) : '.';
            }
            emit_dump_line(stream, thread, line);
        }
    }
    emit_dump_line(stream, thread, border);
}

int ldap_get_debug_level(void)
{
    return debug_level.load(std::memory_order_relaxed);
}

void ldap_set_debug_level(int level)
{
    debug_level.store(level, std::memory_order_relaxed);
}

void ldap_set_debug_level_ptr(const int *level)
{
    if (level != nullptr)
        debug_level.store(*level, std::memory_order_relaxed);
}

int ldap_get_debug_level_from_env(void)
{
    return debug_level_from_env.load(std::memory_order_relaxed);
}

// The name stays valid until the next ldap_set_debug_file.
const char *ldap_get_debug_file(void)
{
    TraceLock lock;
    return debug_file_name;
}

// Replaces the trace file. The current file is closed first, so a missing
// or empty path (EINVAL) and "stderr" (0) both leave output on the standard
// error stream. Otherwise the path is kept and opened for appending; the
// result is 0 or the system's error number. A path that cannot be opened
// stays the trace file's name while output goes to the standard error
// stream, as with an unopenable LDAP_DEBUG_FILE.
int ldap_set_debug_file(const char *path)
{
    TraceLock lock;
    drop_trace_file();
    if (path == nullptr || path[0] == '\0')
        return EINVAL;
    if (std::strcmp(path, "stderr") == 0)
        return 0;
    debug_file_name = strdup(path);
    if (debug_file_name == nullptr)
        return ENOMEM;
    debug_file = fopen(path, "a");
    if (debug_file == nullptr)
        return errno != 0 ? errno : EINVAL;
    return 0;
}

// Reads the trace settings of the environment the first time it is called
// and LDAP_DEBUG_TIME every time: exactly "FALSE" turns time stamps off.
void ldap_debug_time_init(void)
{
    pthread_once(&environment_once, read_environment);
    char *value = ldap_getenv("LDAP_DEBUG_TIME");
    if (value != nullptr) {
        if (std::strcmp(value, "FALSE") == 0)
            debug_time_stamps.store(0, std::memory_order_relaxed);
        free(value);
    }
}

} // extern "C"
