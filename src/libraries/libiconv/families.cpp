// The converter routines of each family.
//
// A routine of a direction is a loop that decodes one character from the source
// side and encodes it on the target side. Each family has a decoder (its bytes
// to a code) and an encoder (a code to its bytes); UTF-8 and UCS-2 have theirs;
// the routines are these pairs, put together at compile time. A decoder moves
// the source pointer only over what it consumed; an encoder writes a character
// whole or not at all, so that a routine stopped by a full target can go on
// where it stopped.
//
// Substitution: a code with no mapping becomes '?' and counts in subst_count
// (once, when the character is written). Towards a single-byte code set, a
// result equal to the table's substitute byte counts unless the code was the
// one the header names; the EBCDIC families write the EBCDIC '?' (0x6F) for
// every substituted character, as 0x3F is SUB there.
#include "internal.h"

#include <algorithm>

namespace quv::ucv {

namespace {

using namespace ucv_layout;

enum DecodeResult { kCharacter, kNoCharacter, kCut };

constexpr uint32_t kQuestionMark = '?';
constexpr uint32_t kMaxCode = 0x10FFFF;

inline bool is_surrogate(uint32_t code)
{
    return code >= 0xD800 && code <= 0xDFFF;
}

// Turns an unmapped table entry into a substituted '?'.
inline uint32_t mapped_or_substitute(uint16_t entry, bool &substituted)
{
    if (entry == kUnmapped) {
        substituted = true;
        return kQuestionMark;
    }
    return entry;
}

// ---- UTF-8 ----------------------------------------------------------------

// Decodes well-formed UTF-8 of one to four bytes (up to U+10FFFF, surrogates
// excluded). A byte that cannot begin a character, an overlong form, or a
// sequence broken by a byte that cannot continue it becomes one substituted
// '?' for the bytes up to the break; a sequence cut by the end of the source
// stops the routine.
struct Utf8Decoder {
    static constexpr bool kAsciiTransparent = true;

    static DecodeResult decode(UcvCodeset &, const unsigned char *&p, const unsigned char *end, uint32_t &code,
                               bool &substituted)
    {
        unsigned b = p[0];
        if (b < 0x80) {
            code = b;
            p++;
            return kCharacter;
        }
        unsigned length;
        unsigned low = 0x80, high = 0xBF; // the range of the second byte
        if (b >= 0xC2 && b <= 0xDF) {
            length = 2;
            code = b & 0x1F;
        } else if (b >= 0xE0 && b <= 0xEF) {
            length = 3;
            code = b & 0x0F;
            if (b == 0xE0)
                low = 0xA0;
            else if (b == 0xED)
                high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            length = 4;
            code = b & 0x07;
            if (b == 0xF0)
                low = 0x90;
            else if (b == 0xF4)
                high = 0x8F;
        } else {
            p++;
            code = kQuestionMark;
            substituted = true;
            return kCharacter;
        }
        size_t available = static_cast<size_t>(end - p);
        for (unsigned i = 1; i < length; i++) {
            if (i >= available)
                return kCut;
            unsigned c = p[i];
            if (c < low || c > high) {
                p += i;
                code = kQuestionMark;
                substituted = true;
                return kCharacter;
            }
            low = 0x80;
            high = 0xBF;
            code = code << 6 | (c & 0x3F);
        }
        p += length;
        return kCharacter;
    }
};

// Encodes a code in one to four bytes; a surrogate code, which UTF-8 cannot
// hold, becomes a substituted '?'. Only the UTF-8 code set decodes codes above
// U+FFFF, so from every other code set UTF-8 is one to three bytes.
struct Utf8Encoder {
    static constexpr bool kAsciiTransparent = true;

    static bool encode(UcvCodeset &, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        size_t room = static_cast<size_t>(end - d);
        if (code < 0x80) {
            if (room < 1)
                return false;
            *d++ = static_cast<unsigned char>(code);
            return true;
        }
        if (is_surrogate(code) || code > kMaxCode) {
            if (room < 1)
                return false;
            *d++ = '?';
            substituted = true;
            return true;
        }
        if (code < 0x800) {
            if (room < 2)
                return false;
            d[0] = static_cast<unsigned char>(0xC0 | code >> 6);
            d[1] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            d += 2;
        } else if (code < 0x10000) {
            if (room < 3)
                return false;
            d[0] = static_cast<unsigned char>(0xE0 | code >> 12);
            d[1] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
            d[2] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            d += 3;
        } else {
            if (room < 4)
                return false;
            d[0] = static_cast<unsigned char>(0xF0 | code >> 18);
            d[1] = static_cast<unsigned char>(0x80 | (code >> 12 & 0x3F));
            d[2] = static_cast<unsigned char>(0x80 | (code >> 6 & 0x3F));
            d[3] = static_cast<unsigned char>(0x80 | (code & 0x3F));
            d += 4;
        }
        return true;
    }
};

// ---- UCS-2 ----------------------------------------------------------------

template <bool kBigEndian>
struct Ucs2Decoder {
    static constexpr bool kAsciiTransparent = false;

    static DecodeResult decode(UcvCodeset &, const unsigned char *&p, const unsigned char *end, uint32_t &code,
                               bool &)
    {
        if (end - p < 2)
            return kCut;
        uint16_t unit;
        if constexpr (kBigEndian) {
            unit = static_cast<uint16_t>(p[0] << 8 | p[1]);
        } else {
            std::memcpy(&unit, p, 2);
        }
        code = unit;
        p += 2;
        return kCharacter;
    }
};

template <bool kBigEndian>
struct Ucs2Encoder {
    static constexpr bool kAsciiTransparent = false;

    static bool encode(UcvCodeset &, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        if (end - d < 2)
            return false;
        if (code > 0xFFFF) {
            code = kQuestionMark;
            substituted = true;
        }
        uint16_t unit = static_cast<uint16_t>(code);
        if constexpr (kBigEndian) {
            d[0] = static_cast<unsigned char>(unit >> 8);
            d[1] = static_cast<unsigned char>(unit);
        } else {
            std::memcpy(d, &unit, 2);
        }
        d += 2;
        return true;
    }
};

// ---- The families -----------------------------------------------------------

// Single-byte targets (families 1 and 8): the byte of a code is its entry in
// the row of its high byte.
template <bool kEbcdic>
struct SingleByteEncoder {
    static constexpr bool kAsciiTransparent = !kEbcdic;

    static bool encode(UcvCodeset &codeset, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        if (d >= end)
            return false;
        const unsigned char *row = code <= 0xFFFF ? codeset.from_ucs2_rows[code >> 8] : nullptr;
        unsigned char byte;
        if (!row) {
            substituted = true;
            byte = kEbcdic ? kEbcdicQuestionMark : '?';
        } else {
            byte = row[code & 0xFF];
            if (byte == codeset.substitute_byte && code != codeset.substitute_source) {
                substituted = true;
                if (kEbcdic)
                    byte = kEbcdicQuestionMark;
            }
        }
        *d++ = byte;
        return true;
    }
};

// Family 1: bytes below 0x80 are themselves, the others map through the table.
struct AsciiSingleDecoder {
    static constexpr bool kAsciiTransparent = true;

    static DecodeResult decode(UcvCodeset &codeset, const unsigned char *&p, const unsigned char *, uint32_t &code,
                               bool &substituted)
    {
        unsigned b = *p++;
        code = b < 0x80 ? b : mapped_or_substitute(codeset.single[b], substituted);
        return kCharacter;
    }
};

// Family 8: every byte maps through the table.
struct EbcdicSingleDecoder {
    static constexpr bool kAsciiTransparent = false;

    static DecodeResult decode(UcvCodeset &codeset, const unsigned char *&p, const unsigned char *, uint32_t &code,
                               bool &substituted)
    {
        code = mapped_or_substitute(codeset.single[*p++], substituted);
        return kCharacter;
    }
};

// Families 6 and 9 (and families no table describes): one byte, one code.
struct OneByteDecoder {
    static constexpr bool kAsciiTransparent = true;

    static DecodeResult decode(UcvCodeset &, const unsigned char *&p, const unsigned char *, uint32_t &code, bool &)
    {
        code = *p++;
        return kCharacter;
    }
};

struct OneByteEncoder {
    static constexpr bool kAsciiTransparent = true;

    static bool encode(UcvCodeset &, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        if (d >= end)
            return false;
        if (code > 0xFF) {
            code = kQuestionMark;
            substituted = true;
        }
        *d++ = static_cast<unsigned char>(code);
        return true;
    }
};

// Family 2: the class of the first byte tells a single byte from a lead byte.
struct AsciiDoubleDecoder {
    static constexpr bool kAsciiTransparent = true;

    static DecodeResult decode(UcvCodeset &codeset, const unsigned char *&p, const unsigned char *end, uint32_t &code,
                               bool &substituted)
    {
        unsigned b = p[0];
        unsigned byte_class = codeset.classes[b];
        if (byte_class == kClassSingle) {
            code = mapped_or_substitute(codeset.single[b], substituted);
            p++;
        } else if (byte_class == 2) {
            if (end - p < 2)
                return kCut;
            const unsigned char *row = codeset.lead_rows[b];
            code = mapped_or_substitute(row ? load16(row + 2 * p[1]) : kUnmapped, substituted);
            p += 2;
        } else {
            code = kQuestionMark;
            substituted = true;
            p++;
        }
        return kCharacter;
    }
};

// Targets with 16-bit entries (families 2 and 10): below 0x100 a single byte,
// else a lead byte and a trail byte.
inline bool put_wide(uint16_t value, unsigned char *&d, unsigned char *end)
{
    if (value < 0x100) {
        if (d >= end)
            return false;
        *d++ = static_cast<unsigned char>(value);
        return true;
    }
    if (end - d < 2)
        return false;
    d[0] = static_cast<unsigned char>(value >> 8);
    d[1] = static_cast<unsigned char>(value);
    d += 2;
    return true;
}

inline uint16_t wide_entry(const UcvCodeset &codeset, uint32_t code)
{
    const unsigned char *row = code <= 0xFFFF ? codeset.from_ucs2_rows[code >> 8] : nullptr;
    return row ? load16(row + 2 * (code & 0xFF)) : kUnmapped;
}

struct AsciiDoubleEncoder {
    static constexpr bool kAsciiTransparent = true;

    static bool encode(UcvCodeset &codeset, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        uint16_t value = wide_entry(codeset, code);
        if (value == kUnmapped) {
            value = '?';
            substituted = true;
        }
        return put_wide(value, d, end);
    }
};

// Family 3: the class of the first byte gives the length of the sequence,
// whose following bytes walk the nested range nodes. The node of the lead
// byte was checked when the table was opened; the positions of deeper nodes
// come from the table as it is walked, so each is checked before it is read.
struct AsciiMultiDecoder {
    static constexpr bool kAsciiTransparent = true;

    // The entry for byte c in the node at position; false when there is none.
    static bool deeper_entry(const UcvCodeset &codeset, uint32_t position, unsigned c, size_t entry_size,
                             uint32_t &value)
    {
        if (position == kNoNode)
            return false;
        TableView main(codeset.main, codeset.main_size);
        size_t offset = size_t{position} * 4;
        const unsigned char *header = main.at(offset, kNodeHeaderSize);
        if (!header)
            return false;
        unsigned lowest = load16(header);
        unsigned count = load16(header + 2);
        if (c < lowest || c - lowest >= count)
            return false;
        const unsigned char *entry = main.at(offset + kNodeHeaderSize + (c - lowest) * entry_size, entry_size);
        if (!entry)
            return false;
        value = entry_size == 2 ? load16(entry) : load32(entry);
        return true;
    }

    static DecodeResult decode(UcvCodeset &codeset, const unsigned char *&p, const unsigned char *end, uint32_t &code,
                               bool &substituted)
    {
        unsigned b = p[0];
        unsigned length = codeset.classes[b];
        if (length == kClassSingle) {
            code = mapped_or_substitute(codeset.single[b], substituted);
            p++;
            return kCharacter;
        }
        if (length < 2 || length > kMaxSequence) {
            code = kQuestionMark;
            substituted = true;
            p++;
            return kCharacter;
        }
        if (static_cast<size_t>(end - p) < length)
            return kCut;
        const UcvCodeset::FirstNode &node = codeset.first_node[b];
        unsigned index = p[1] - node.lowest;
        uint32_t value = kUnmapped;
        if (node.entries && p[1] >= node.lowest && index < node.count) {
            if (length == 2) {
                value = load16(node.entries + 2 * index);
            } else {
                uint32_t position = load32(node.entries + 4 * index);
                for (unsigned i = 2; i < length; i++) {
                    bool last = i + 1 == length;
                    if (!deeper_entry(codeset, position, p[i], last ? 2 : 4, value)) {
                        value = kUnmapped;
                        break;
                    }
                    position = value;
                }
            }
        }
        code = mapped_or_substitute(static_cast<uint16_t>(value), substituted);
        p += length;
        return kCharacter;
    }
};

struct AsciiMultiEncoder {
    static constexpr bool kAsciiTransparent = true;

    static bool encode(UcvCodeset &codeset, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        const unsigned char *row = code <= 0xFFFF ? codeset.from_ucs2_rows[code >> 8] : nullptr;
        uint32_t value = row ? load32(row + 4 * (code & 0xFF)) : kUnmapped32;
        if (value == kUnmapped32) {
            value = '?';
            substituted = true;
        }
        size_t length = value > 0xFFFFFF ? 4 : value > 0xFFFF ? 3 : value > 0xFF ? 2 : 1;
        if (static_cast<size_t>(end - d) < length)
            return false;
        for (size_t i = 0; i < length; i++)
            d[i] = static_cast<unsigned char>(value >> (8 * (length - 1 - i)));
        d += length;
        return true;
    }
};

// Family 4: EBCDIC single bytes, and between shift-out and shift-in pairs
// whose first byte is 0x40 to 0xFE. The decoding state is shift_out, the
// encoding state shift_in.
struct EbcdicMixedDecoder {
    static constexpr bool kAsciiTransparent = false;

    static DecodeResult decode(UcvCodeset &codeset, const unsigned char *&p, const unsigned char *end, uint32_t &code,
                               bool &substituted)
    {
        unsigned b = p[0];
        if (b == kShiftOutByte || b == kShiftInByte) {
            codeset.shift_out = b == kShiftOutByte;
            p++;
            return kNoCharacter;
        }
        if (!codeset.shift_out) {
            code = mapped_or_substitute(codeset.single[b], substituted);
            p++;
            return kCharacter;
        }
        if (b < 0x40 || b > 0xFE) {
            code = kQuestionMark;
            substituted = true;
            p++;
            return kCharacter;
        }
        if (end - p < 2)
            return kCut;
        // A shift byte after a lead byte ends the pair: the lead byte alone is
        // bad, and the shift takes effect.
        if (p[1] == kShiftOutByte || p[1] == kShiftInByte) {
            code = kQuestionMark;
            substituted = true;
            p++;
            return kCharacter;
        }
        const unsigned char *row = codeset.lead_rows[b];
        code = mapped_or_substitute(row ? load16(row + 2 * p[1]) : kUnmapped, substituted);
        p += 2;
        return kCharacter;
    }
};

// Writing a double-byte character leaves room for the shift-in that will end
// the run, so that a conversion stopped by a full target can always close it.
struct EbcdicMixedEncoder {
    static constexpr bool kAsciiTransparent = false;

    static bool encode(UcvCodeset &codeset, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        uint16_t value = wide_entry(codeset, code);
        if (value == kUnmapped) {
            value = kEbcdicQuestionMark;
            substituted = true;
        }
        size_t room = static_cast<size_t>(end - d);
        if (value < 0x100) {
            size_t need = codeset.shift_in ? 2 : 1;
            if (room < need)
                return false;
            if (codeset.shift_in) {
                *d++ = kShiftInByte;
                codeset.shift_in = 0;
            }
            *d++ = static_cast<unsigned char>(value);
            return true;
        }
        size_t need = (codeset.shift_in ? 0 : 1) + 2 + 1;
        if (room < need)
            return false;
        if (!codeset.shift_in) {
            *d++ = kShiftOutByte;
            codeset.shift_in = 1;
        }
        d[0] = static_cast<unsigned char>(value >> 8);
        d[1] = static_cast<unsigned char>(value);
        d += 2;
        return true;
    }
};

// Family 10: ASCII, two-byte sequences through the lead byte's row, and
// four-byte sequences (second byte '0' to '9') through the range area.
inline uint32_t four_byte_index(const unsigned char *b)
{
    return ((((b[0] & 0x7Fu) * 10 + b[1]) * 126 + b[2]) * 10 + b[3]) - kIndexBias;
}

// The smallest index four_byte_index gives: 0x81 '0' 0x81 '0'.
constexpr uint32_t kFirstFourByteIndex = ((((0x81u & 0x7F) * 10 + '0') * 126 + 0x81) * 10 + '0') - kIndexBias;

// Looks a key up in ranges sorted by their first key; the key is the index of
// a range's record (decoding) or its code (encoding).
template <bool kByCode>
bool find_range(const unsigned char *ranges, uint16_t count, uint32_t key, uint32_t &value)
{
    size_t low = 0, high = count;
    while (low < high) {
        size_t middle = low + (high - low) / 2;
        const unsigned char *range = ranges + middle * kRangeSize;
        uint32_t first = kByCode ? load16(range + 4) : load32(range);
        uint32_t length = load16(range + 6);
        if (key < first) {
            high = middle;
        } else if (key - first >= length) {
            low = middle + 1;
        } else {
            uint32_t other = kByCode ? load32(range) : load16(range + 4);
            value = other + (key - first);
            return true;
        }
    }
    return false;
}

struct FourByteDecoder {
    static constexpr bool kAsciiTransparent = true;

    static DecodeResult decode(UcvCodeset &codeset, const unsigned char *&p, const unsigned char *end, uint32_t &code,
                               bool &substituted)
    {
        unsigned b = p[0];
        if (b < 0x80) {
            code = b;
            p++;
            return kCharacter;
        }
        if (b == 0x80 || b == 0xFF) {
            code = kQuestionMark;
            substituted = true;
            p++;
            return kCharacter;
        }
        if (end - p < 2)
            return kCut;
        unsigned c = p[1];
        if (c >= '0' && c <= '9') {
            if (end - p < 4)
                return kCut;
            uint32_t value;
            bool valid = p[2] >= 0x81 && p[2] <= 0xFE && p[3] >= '0' && p[3] <= '9';
            if (valid && find_range<false>(codeset.decode_ranges, codeset.decode_range_count, four_byte_index(p),
                                           value) &&
                value <= 0xFFFF) {
                code = value;
            } else {
                code = kQuestionMark;
                substituted = true;
            }
            p += 4;
            return kCharacter;
        }
        const unsigned char *row = codeset.lead_rows[b];
        code = mapped_or_substitute(row ? load16(row + 2 * c) : kUnmapped, substituted);
        p += 2;
        return kCharacter;
    }
};

struct FourByteEncoder {
    static constexpr bool kAsciiTransparent = true;

    static bool encode(UcvCodeset &codeset, uint32_t code, bool &substituted, unsigned char *&d, unsigned char *end)
    {
        uint16_t value = wide_entry(codeset, code);
        uint32_t index;
        if (value == kFourByteEntry &&
            find_range<true>(codeset.encode_ranges, codeset.encode_range_count, code, index) &&
            index >= kFirstFourByteIndex) {
            uint32_t linear = index - kFirstFourByteIndex;
            unsigned b4 = '0' + linear % 10;
            linear /= 10;
            unsigned b3 = 0x81 + linear % 126;
            linear /= 126;
            unsigned b2 = '0' + linear % 10;
            linear /= 10;
            if (linear <= 0xFE - 0x81) {
                if (end - d < 4)
                    return false;
                d[0] = static_cast<unsigned char>(0x81 + linear);
                d[1] = static_cast<unsigned char>(b2);
                d[2] = static_cast<unsigned char>(b3);
                d[3] = static_cast<unsigned char>(b4);
                d += 4;
                return true;
            }
        }
        if (value == kUnmapped || value == kFourByteEntry) {
            value = '?';
            substituted = true;
        }
        return put_wide(value, d, end);
    }
};

// ---- Routines ---------------------------------------------------------------

// Copies the run of ASCII bytes at s, as far as both sides allow.
inline void copy_ascii(const unsigned char *&s, const unsigned char *s_end, unsigned char *&d,
                       const unsigned char *d_end)
{
    size_t n = std::min(static_cast<size_t>(s_end - s), static_cast<size_t>(d_end - d));
    size_t i = 0;
    while (i + 8 <= n) {
        uint64_t word;
        std::memcpy(&word, s + i, 8);
        if (word & 0x8080808080808080ull)
            break;
        std::memcpy(d + i, &word, 8);
        i += 8;
    }
    while (i < n && s[i] < 0x80) {
        d[i] = s[i];
        i++;
    }
    s += i;
    d += i;
}

template <class Decoder, class Encoder, bool kTowardsCodeset>
int run(UcvCodeset &codeset, const unsigned char **source, const unsigned char *source_end, unsigned char **target,
        unsigned char *target_end)
{
    const unsigned char *s = *source;
    unsigned char *d = *target;
    int result = UCV_SOURCE_USED_UP;
    constexpr bool kMayCopyAscii = Decoder::kAsciiTransparent && Encoder::kAsciiTransparent;
    const bool copy = kMayCopyAscii && (kTowardsCodeset ? codeset.ascii_out : codeset.ascii_in);
    while (s < source_end) {
        if (kMayCopyAscii && copy && *s < 0x80) {
            copy_ascii(s, source_end, d, target_end);
            if (s == source_end)
                break;
            if (d == target_end) {
                result = UCV_TARGET_FULL;
                break;
            }
        }
        const unsigned char *p = s;
        uint32_t code = 0;
        bool substituted = false;
        DecodeResult decoded = Decoder::decode(codeset, p, source_end, code, substituted);
        if (decoded == kCut) {
            result = UCV_SOURCE_CUT;
            break;
        }
        if (decoded == kCharacter) {
            if (!Encoder::encode(codeset, code, substituted, d, target_end)) {
                result = UCV_TARGET_FULL;
                break;
            }
            if (substituted)
                codeset.subst_count++;
        }
        s = p;
    }
    *source = s;
    *target = d;
    return result;
}

struct Routines {
    Routine to_utf8, from_utf8, to_ucs2_host, from_ucs2_host, to_ucs2_big, from_ucs2_big;
};

template <class Decoder, class Encoder>
constexpr Routines make_routines()
{
    return {
        run<Decoder, Utf8Encoder, false>,
        run<Utf8Decoder, Encoder, true>,
        run<Decoder, Ucs2Encoder<false>, false>,
        run<Ucs2Decoder<false>, Encoder, true>,
        run<Decoder, Ucs2Encoder<true>, false>,
        run<Ucs2Decoder<true>, Encoder, true>,
    };
}

constexpr Routines kAsciiSingle = make_routines<AsciiSingleDecoder, SingleByteEncoder<false>>();
constexpr Routines kAsciiDouble = make_routines<AsciiDoubleDecoder, AsciiDoubleEncoder>();
constexpr Routines kAsciiMulti = make_routines<AsciiMultiDecoder, AsciiMultiEncoder>();
constexpr Routines kEbcdicMixed = make_routines<EbcdicMixedDecoder, EbcdicMixedEncoder>();
constexpr Routines kUtf8 = make_routines<Utf8Decoder, Utf8Encoder>();
constexpr Routines kEbcdicSingle = make_routines<EbcdicSingleDecoder, SingleByteEncoder<true>>();
constexpr Routines kFourByte = make_routines<FourByteDecoder, FourByteEncoder>();
constexpr Routines kOneByte = make_routines<OneByteDecoder, OneByteEncoder>();

const Routines &routines_of(uint16_t family)
{
    switch (family) {
    case kFamilyAsciiSingle:
        return kAsciiSingle;
    case kFamilyAsciiDouble:
        return kAsciiDouble;
    case kFamilyAsciiMulti:
        return kAsciiMulti;
    case kFamilyEbcdicMixed:
        return kEbcdicMixed;
    case kFamilyUtf8:
        return kUtf8;
    case kFamilyEbcdicSingle:
        return kEbcdicSingle;
    case kFamilyFourByte:
        return kFourByte;
    default:
        return kOneByte;
    }
}

} // namespace

Routine routine_for(const UcvCodeset &codeset, Direction direction)
{
    const Routines &routines = routines_of(codeset.family);
    switch (direction) {
    case kToUtf8:
        return routines.to_utf8;
    case kFromUtf8:
        return routines.from_utf8;
    case kToUcs2Host:
        return routines.to_ucs2_host;
    case kFromUcs2Host:
        return routines.from_ucs2_host;
    case kToUcs2Big:
        return routines.to_ucs2_big;
    case kFromUcs2Big:
        return routines.from_ucs2_big;
    }
    return routines.to_utf8;
}

int finish_shift(UcvCodeset &codeset, unsigned char **target, unsigned char *target_end)
{
    if (codeset.family != kFamilyEbcdicMixed || !codeset.shift_in)
        return UCV_SOURCE_USED_UP;
    if (*target >= target_end)
        return UCV_TARGET_FULL;
    *(*target)++ = kShiftInByte;
    codeset.shift_in = 0;
    return UCV_SOURCE_USED_UP;
}

} // namespace quv::ucv
