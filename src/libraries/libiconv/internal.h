// What the files of the converter engine share: the code set object, the
// bounded view of a loaded table, and the pieces of opening and converting.
#ifndef QUV_LIBICONV_INTERNAL_H
#define QUV_LIBICONV_INTERNAL_H

#include "layout.h"
#include "ucv.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quv::ucv {

// A loaded table file, shared by an object and its copies and freed with the
// last of them.
struct TableStorage {
    std::atomic<unsigned> references{1};
    unsigned char *bytes = nullptr;
    size_t size = 0;
};

// Reads little-endian numbers at offsets of a table. Every read is checked
// against the size of the table; a read that does not fit yields the fallback.
class TableView {
public:
    TableView(const unsigned char *bytes, size_t size) : bytes_(bytes), size_(size) {}

    bool fits(size_t offset, size_t length) const { return offset <= size_ && length <= size_ - offset; }
    uint8_t u8(size_t offset, uint8_t fallback = 0) const { return fits(offset, 1) ? bytes_[offset] : fallback; }
    uint16_t u16(size_t offset, uint16_t fallback = 0) const
    {
        return fits(offset, 2) ? static_cast<uint16_t>(bytes_[offset] | bytes_[offset + 1] << 8) : fallback;
    }
    uint32_t u32(size_t offset, uint32_t fallback = 0) const
    {
        if (!fits(offset, 4))
            return fallback;
        return uint32_t{bytes_[offset]} | uint32_t{bytes_[offset + 1]} << 8 | uint32_t{bytes_[offset + 2]} << 16 |
               uint32_t{bytes_[offset + 3]} << 24;
    }
    // The address of length bytes at offset, or none when they do not fit.
    const unsigned char *at(size_t offset, size_t length) const
    {
        return fits(offset, length) ? bytes_ + offset : nullptr;
    }
    size_t size() const { return size_; }

private:
    const unsigned char *bytes_;
    size_t size_;
};

// Reads a little-endian u16 from memory already known to hold it.
inline uint16_t load16(const unsigned char *p)
{
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}

inline uint32_t load32(const unsigned char *p)
{
    return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

} // namespace quv::ucv

// One opened code set. The first block of fields is the object as the engine
// describes it; the second is what the engine derived from the table when it
// opened it. Every pointer of the second block points into the table and was
// checked to lie wholly inside it, so the converters read rows without further
// checks; family 3 nodes, whose positions come from the table as it is walked,
// are checked at each step.
struct UcvCodeset {
    const unsigned char *table = nullptr; // the loaded file, none for a built-in object
    uint16_t family = 0;
    char name[quv::ucv_layout::kNameSize + 1] = {};
    uint16_t subst_count = 0;
    unsigned char shared = 0;             // 1 for a copy: the table came from another object
    uint16_t in_use = 0;
    uint16_t hdr62 = 0;
    uint16_t hdr56 = 0;
    unsigned char hdr64[quv::ucv_layout::kHeader64Size] = {};
    unsigned char shift_out = 0;          // leaving the code set (decoding): 1 in double-byte mode
    unsigned char shift_in = 0;           // entering the code set (encoding): 1 in double-byte mode
    uint32_t table_size = 0;

    quv::ucv::TableStorage *storage = nullptr;
    bool builtin = false;
    bool ascii_in = false;                // bytes below 0x80 decode to themselves, unsubstituted
    bool ascii_out = false;               // codes below 0x80 encode to themselves, unsubstituted
    uint16_t substitute_source = 0;
    uint8_t substitute_byte = '?';
    uint8_t classes[256] = {};
    uint16_t single[256] = {};            // UCS-2 code of each single byte
    const unsigned char *lead_rows[256] = {};       // towards UCS-2: 256 u16 by trail byte
    // Family 3: the node of each lead byte for its second byte, checked whole
    // when the table was opened (entries is none when there is no such node).
    struct FirstNode {
        const unsigned char *entries = nullptr;
        uint16_t lowest = 0;
        uint16_t count = 0;
    } first_node[256];
    const unsigned char *from_ucs2_rows[256] = {};  // towards the code set, by high byte
    const unsigned char *main = nullptr;
    size_t main_size = 0;
    const unsigned char *decode_ranges = nullptr;   // family 10
    uint16_t decode_range_count = 0;
    const unsigned char *encode_ranges = nullptr;
    uint16_t encode_range_count = 0;
};

namespace quv::ucv {

inline constexpr uint8_t kShiftOutByte = 0x0E;
inline constexpr uint8_t kShiftInByte = 0x0F;
inline constexpr uint8_t kEbcdicQuestionMark = 0x6F;
inline constexpr size_t kMaxTableSize = 16u << 20;
inline constexpr size_t kMaxPathLength = 254;
inline constexpr size_t kMaxLinks = 4;
inline constexpr size_t kNormalizedNameSize = 256;
inline constexpr size_t kMaxFilePath = 4096;

// The built-in objects, never freed.
UcvCodeset *builtin_utf8();
UcvCodeset *builtin_os();

// Makes an object from a loaded file, taking over its storage reference; none
// (and the reference dropped) when the file is not a usable table.
UcvCodeset *make_codeset(TableStorage *storage);
bool looks_like_table(const unsigned char *bytes, size_t size);
void release_storage(TableStorage *storage);

// Reads a whole regular file of at most kMaxTableSize bytes; none on failure.
TableStorage *read_file(const char *path);

// The default object, making it first unless start-up is under way on this
// thread (a table opened during start-up that turns out to be a link converts
// its text with the built-in object).
UcvCodeset *default_codeset();
inline UcvCodeset *resolve(UcvCodeset *codeset)
{
    return codeset ? codeset : default_codeset();
}

// The directory that stands for TISDIR: its value when set, else
// $OXR_LDAP_HOME, else the installation directory; empty when TISDIR is set
// but empty.
const char *table_directory();

// Frees the strings the engine handed to the environment, as far as the
// environment no longer holds them (ucv_term).
void release_environment_strings();

// Writes the locale's code set name into out; the engine's normalisation uses
// it for "OS", "DOS" and "WIN". Tests may replace it.
using LocaleCodesetSource = void (*)(char *out, size_t size);
extern LocaleCodesetSource locale_codeset_source;
void locale_codeset(char *out, size_t size);

// The family routines of one direction. A routine converts from *source up to
// source_end into *target up to target_end and returns UCV_SOURCE_USED_UP,
// UCV_TARGET_FULL or UCV_SOURCE_CUT, the pointers showing where it stopped.
enum Direction { kToUtf8, kFromUtf8, kToUcs2Host, kFromUcs2Host, kToUcs2Big, kFromUcs2Big };
using Routine = int (*)(UcvCodeset &codeset, const unsigned char **source, const unsigned char *source_end,
                        unsigned char **target, unsigned char *target_end);
Routine routine_for(const UcvCodeset &codeset, Direction direction);

// Writes what ends the shift state of the direction towards the code set;
// returns UCV_TARGET_FULL when there is no room for it.
int finish_shift(UcvCodeset &codeset, unsigned char **target, unsigned char *target_end);

inline void reset_shift(UcvCodeset &codeset)
{
    codeset.shift_in = 0;
    codeset.shift_out = 0;
}

} // namespace quv::ucv

#endif
