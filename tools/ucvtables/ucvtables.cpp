// ucvtables writes the converter engine's table files and its aliases file
// from the mappings of the system's iconv.
//
//   ucvtables table NAME OUTPUT    writes the table of the code set NAME
//   ucvtables aliases OUTPUT       writes the aliases file
//   ucvtables list                 prints the names of all tables
//
// Each table is derived by asking iconv about every byte sequence of the code
// set and every code of the Basic Multilingual Plane, one at a time: towards
// UCS-2 from what iconv decodes, towards the code set from what it encodes.
// The two directions are built separately, so mappings that iconv does not
// round-trip are kept as they are. A character that iconv maps to something the
// table cannot hold (several characters, or a sequence longer than the family
// allows) is left unmapped, and the engine substitutes it.
//
// The layout is that of libiconv/layout.h; docs/codesets.md explains it.
#include <libiconv/layout.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace quv::ucv_layout;

struct Codeset {
    const char *file;       // table file name, the normalised code set name
    const char *peer_name;  // the name iconv knows the code set by
    uint16_t family;
    const char *aliases;    // normalised names that stand for this code set, blank separated
};

// The shipped code sets. Aliases are normalised names (upper case, letters and
// digits only, a leading "QUV" already dropped) because the engine normalises a
// name before it looks it up.
constexpr Codeset kCodesets[] = {
    {"ISO88591", "ISO-8859-1", kFamilyAsciiSingle,
     "LATIN1 L1 ISOIR100 ISO885911987 IBM819 CP819 819 CSISOLATIN1 "
     "ANSIX341968 ANSIX341986 ASCII USASCII US ISO646US ISO646 IBM367 CP367 646"},
    {"ISO88592", "ISO-8859-2", kFamilyAsciiSingle, "LATIN2 L2 ISOIR101 ISO885921987 IBM912 CP912 912"},
    {"ISO88595", "ISO-8859-5", kFamilyAsciiSingle, "CYRILLIC ISOIR144 ISO885951988 IBM915 CP915 915"},
    {"ISO88596", "ISO-8859-6", kFamilyAsciiSingle,
     "ARABIC ISOIR127 ISO885961987 ECMA114 ASMO708 IBM1089 CP1089 1089"},
    {"ISO88597", "ISO-8859-7", kFamilyAsciiSingle,
     "GREEK GREEK8 ISOIR126 ISO885971987 ISO885972003 ECMA118 ELOT928 IBM813 CP813 813"},
    {"ISO88598", "ISO-8859-8", kFamilyAsciiSingle, "HEBREW ISOIR138 ISO885981988 IBM916 CP916 916"},
    {"ISO88599", "ISO-8859-9", kFamilyAsciiSingle, "LATIN5 L5 ISOIR148 ISO885991989 IBM920 CP920 920"},
    {"ISO885915", "ISO-8859-15", kFamilyAsciiSingle, "LATIN9 LATIN0 L9 ISOIR203 ISO8859151998 IBM923 CP923 923"},
    // Further code sets of glibc's locales.
    {"ISO88593", "ISO-8859-3", kFamilyAsciiSingle, "LATIN3 L3 ISOIR109 ISO885931988"},
    {"ISO88594", "ISO-8859-4", kFamilyAsciiSingle, "LATIN4 L4 ISOIR110 ISO885941988"},
    {"ISO885910", "ISO-8859-10", kFamilyAsciiSingle, "LATIN6 L6 ISOIR157 ISO8859101992"},
    {"ISO885911", "ISO-8859-11", kFamilyAsciiSingle, "THAI"},
    {"ISO885913", "ISO-8859-13", kFamilyAsciiSingle, "LATIN7 L7 ISOIR179 BALTIC"},
    {"ISO885914", "ISO-8859-14", kFamilyAsciiSingle, "LATIN8 L8 ISOIR199 ISOCELTIC"},
    {"ISO885916", "ISO-8859-16", kFamilyAsciiSingle, "LATIN10 L10 ISOIR226"},
    {"KOI8R", "KOI8-R", kFamilyAsciiSingle, "CSKOI8R"},
    {"KOI8U", "KOI8-U", kFamilyAsciiSingle, ""},
    {"1257", "CP1257", kFamilyAsciiSingle, "CP1257 WINDOWS1257 WINBALTRIM IBM1257"},
    {"437", "IBM437", kFamilyAsciiSingle, "IBM437 CP437 PC437"},
    {"850", "IBM850", kFamilyAsciiSingle, "IBM850 CP850 PC850"},
    {"852", "IBM852", kFamilyAsciiSingle, "IBM852 CP852 PC852"},
    {"857", "IBM857", kFamilyAsciiSingle, "IBM857 CP857 PC857"},
    {"862", "IBM862", kFamilyAsciiSingle, "IBM862 CP862 PC862"},
    // Code page 864 maps byte 0x25 to the Arabic percent sign, so it is not
    // ASCII-based; it is held as a double-byte table whose bytes are all single.
    {"864", "IBM864", kFamilyAsciiDouble, "IBM864 CP864 PC864"},
    {"866", "IBM866", kFamilyAsciiSingle, "IBM866 CP866 PC866"},
    {"869", "IBM869", kFamilyAsciiSingle, "IBM869 CP869 PC869 CPGR"},
    {"TIS620", "TIS-620", kFamilyAsciiSingle, "TIS6200 TIS62025291 TIS62025330 ISOIR166"},
    {"1250", "CP1250", kFamilyAsciiSingle, "CP1250 WINDOWS1250 MSEE IBM1250"},
    {"1251", "CP1251", kFamilyAsciiSingle, "CP1251 WINDOWS1251 MSCYRL IBM1251"},
    {"1252", "CP1252", kFamilyAsciiSingle, "CP1252 WINDOWS1252 MSANSI IBM1252"},
    {"1253", "CP1253", kFamilyAsciiSingle, "CP1253 WINDOWS1253 MSGREEK IBM1253"},
    {"1254", "CP1254", kFamilyAsciiSingle, "CP1254 WINDOWS1254 MSTURK IBM1254"},
    {"1255", "CP1255", kFamilyAsciiSingle, "CP1255 WINDOWS1255 MSHEBR IBM1255"},
    {"1256", "CP1256", kFamilyAsciiSingle, "CP1256 WINDOWS1256 MSARAB IBM1256"},
    {"EUCJP", "EUC-JP", kFamilyAsciiMulti, "UJIS CSEUCPKDFMTJAPANESE IBMEUCJP"},
    {"EUCKR", "EUC-KR", kFamilyAsciiDouble, "CSEUCKR KSC56011987 KSC5601 IBM970 CP970 970 IBMEUCKR"},
    {"EUCCN", "EUC-CN", kFamilyAsciiDouble, "GB2312 CSGB2312 CNGB CN IBM1383 CP1383 1383 IBMEUCCN"},
    {"EUCTW", "EUC-TW", kFamilyAsciiMulti, "CSEUCTW OSFEUCTW IBM964 CP964 964 IBMEUCTW"},
    {"SJIS", "SJIS", kFamilyAsciiDouble, "SHIFTJIS MSKANJI CSSHIFTJIS"},
    {"GBK", "GBK", kFamilyAsciiDouble, "CP936 MS936 WINDOWS936 936"},
    {"BIG5", "BIG5", kFamilyAsciiDouble, "BIGFIVE CNBIG5 CSBIG5"},
    {"949", "CP949", kFamilyAsciiDouble, "UHC CP949 IBM949 KSC KSC56011992 WINDOWS949"},
    {"GB18030", "GB18030", kFamilyFourByte, ""},
    {"037", "IBM037", kFamilyEbcdicSingle, "IBM037 CP037 IBM37 CP37 EBCDICCPUS EBCDICCPCA EBCDICCPWT EBCDICCPNL"},
    {"500", "IBM500", kFamilyEbcdicSingle, "IBM500 CP500 EBCDICCPBE EBCDICCPCH"},
    {"1047", "IBM1047", kFamilyEbcdicSingle, "IBM1047 CP1047"},
    {"930", "IBM930", kFamilyEbcdicMixed, "IBM930 CP930"},
    {"939", "IBM939", kFamilyEbcdicMixed, "IBM939 CP939"},
};

// Names that the engine's normalisation turns into the name of a built-in
// code set rather than a table.
constexpr const char *kUtf8Aliases = "UTF8 CSUTF8 UTF8PATHYES";

constexpr uint8_t kShiftOut = 0x0E;
constexpr uint8_t kShiftIn = 0x0F;

// Family 3 code sets are EUC: every byte after the first lies in this range.
constexpr unsigned kEucTrailLow = 0xA1;
constexpr unsigned kEucTrailHigh = 0xFE;

[[noreturn]] void fail(const std::string &message)
{
    std::fprintf(stderr, "ucvtables: %s\n", message.c_str());
    std::exit(1);
}

// The system's iconv, asked one character at a time.
class Peer {
public:
    enum Status { kOk, kIncomplete, kInvalid };

    explicit Peer(const char *name)
    {
        decoder_ = iconv_open("UCS-4LE", name);
        encoder_ = iconv_open(name, "UCS-4LE");
        if (decoder_ == reinterpret_cast<iconv_t>(-1) || encoder_ == reinterpret_cast<iconv_t>(-1))
            fail(std::string("iconv does not know ") + name);
    }
    ~Peer()
    {
        iconv_close(decoder_);
        iconv_close(encoder_);
    }
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    // Decodes one byte sequence; on kOk, codes holds what it stands for.
    Status decode(const uint8_t *bytes, size_t length, std::vector<uint32_t> &codes)
    {
        uint32_t out[16];
        char *in = const_cast<char *>(reinterpret_cast<const char *>(bytes));
        size_t in_left = length;
        char *out_ptr = reinterpret_cast<char *>(out);
        size_t out_left = sizeof out;
        iconv(decoder_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(decoder_, &in, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1))
            return errno == EINVAL ? kIncomplete : kInvalid;
        iconv(decoder_, nullptr, nullptr, &out_ptr, &out_left);
        codes.assign(out, out + (sizeof out - out_left) / 4);
        return kOk;
    }

    // Decodes a sequence that must stand for exactly one BMP character.
    std::optional<uint16_t> decode_one(const uint8_t *bytes, size_t length)
    {
        std::vector<uint32_t> codes;
        if (decode(bytes, length, codes) != kOk || codes.size() != 1 || codes[0] > 0xFFFF)
            return std::nullopt;
        return static_cast<uint16_t>(codes[0]);
    }

    // Encodes one character, including the bytes that end the shift state.
    std::optional<std::vector<uint8_t>> encode(uint32_t code)
    {
        uint8_t out[32];
        char *in = reinterpret_cast<char *>(&code);
        size_t in_left = 4;
        char *out_ptr = reinterpret_cast<char *>(out);
        size_t out_left = sizeof out;
        iconv(encoder_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(encoder_, &in, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1))
            return std::nullopt;
        iconv(encoder_, nullptr, nullptr, &out_ptr, &out_left);
        return std::vector<uint8_t>(out, out + (sizeof out - out_left));
    }

private:
    iconv_t decoder_;
    iconv_t encoder_;
};

bool is_surrogate(uint32_t code)
{
    return code >= 0xD800 && code <= 0xDFFF;
}

void put16(std::vector<uint8_t> &bytes, size_t offset, uint16_t value)
{
    bytes[offset] = static_cast<uint8_t>(value);
    bytes[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void put32(std::vector<uint8_t> &bytes, size_t offset, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        bytes[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

// The main mapping area under construction. Identical rows are stored once.
class MainArea {
public:
    // Appends a block and returns its position in units of 4 bytes.
    uint32_t append(const std::vector<uint8_t> &block)
    {
        uint32_t position = static_cast<uint32_t>(bytes_.size() / 4);
        bytes_.insert(bytes_.end(), block.begin(), block.end());
        bytes_.resize((bytes_.size() + 3) & ~size_t{3}, 0);
        return position;
    }

    // Appends a row unless an identical one is already there; the position
    // must fit the 16-bit row tables.
    uint16_t append_row(const std::vector<uint8_t> &row)
    {
        auto found = rows_.find(row);
        if (found != rows_.end())
            return found->second;
        uint32_t position = append(row);
        if (position >= kNoRow)
            fail("main mapping area too large for 16-bit row positions");
        rows_.emplace(row, static_cast<uint16_t>(position));
        return static_cast<uint16_t>(position);
    }

    const std::vector<uint8_t> &bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
    std::map<std::vector<uint8_t>, uint16_t> rows_;
};

struct Table {
    std::vector<uint8_t> header = std::vector<uint8_t>(kHeaderSize, 0);
    std::vector<uint8_t> range_area;
    MainArea main;
    uint16_t max_sequence = 1;
};

// Rows towards the code set. value_of gives the entry of a code, or nothing
// when the code has no mapping; entry_size is 1, 2 or 4 bytes; fill is the
// entry of an unmapped code. Rows without any mapping are left out (kNoRow)
// unless every_row is set.
template <class ValueOf>
void build_from_ucs2_rows(Table &table, ValueOf value_of, size_t entry_size, uint32_t fill, bool every_row)
{
    for (unsigned high = 0; high < 256; high++) {
        std::vector<uint8_t> row(256 * entry_size);
        bool any = false;
        for (unsigned low = 0; low < 256; low++) {
            uint32_t code = high << 8 | low;
            std::optional<uint32_t> value = is_surrogate(code) ? std::nullopt : value_of(code);
            any = any || value.has_value();
            uint32_t entry = value.value_or(fill);
            for (size_t i = 0; i < entry_size; i++)
                row[low * entry_size + i] = static_cast<uint8_t>(entry >> (8 * i));
        }
        uint16_t position = kNoRow;
        if (any || every_row)
            position = table.main.append_row(row);
        put16(table.header, kFromUcs2Rows + 2 * high, position);
    }
}

std::vector<uint8_t> wide_row(const uint16_t (&entries)[256])
{
    std::vector<uint8_t> row(kWideRowSize);
    for (unsigned i = 0; i < 256; i++)
        put16(row, 2 * i, entries[i]);
    return row;
}

// Families 1 and 8: one byte per character.
void build_single_byte(Table &table, Peer &peer, uint16_t family)
{
    for (unsigned byte = 0; byte < 256; byte++) {
        uint8_t b = static_cast<uint8_t>(byte);
        std::optional<uint16_t> code = peer.decode_one(&b, 1);
        if (family == kFamilyAsciiSingle && byte < 0x80 && code != byte)
            fail("byte below 0x80 does not stand for itself; the code set is not ASCII-based");
        put16(table.header, kFirstByteEntries + 2 * byte, code.value_or(kUnmapped));
        table.header[kByteClasses + byte] = code ? kClassSingle : kClassInvalid;
    }

    // ASCII-based tables substitute '?' itself. EBCDIC tables hold the SUB
    // control (0x3F, the mapping of U+001A) for unmapped codes, and the engine
    // writes the EBCDIC '?' in its place.
    uint16_t substitute_source = 0x003F;
    if (family == kFamilyEbcdicSingle)
        substitute_source = 0x001A;
    std::optional<std::vector<uint8_t>> substitute = peer.encode(substitute_source);
    if (!substitute || substitute->size() != 1)
        fail("no single-byte substitute");
    put16(table.header, kSubstituteSource, substitute_source);
    table.header[kSubstituteByte] = (*substitute)[0];

    build_from_ucs2_rows(
        table,
        [&](uint32_t code) -> std::optional<uint32_t> {
            std::optional<std::vector<uint8_t>> bytes = peer.encode(code);
            if (!bytes || bytes->size() != 1)
                return std::nullopt;
            return (*bytes)[0];
        },
        1, (*substitute)[0], family == kFamilyEbcdicSingle);
}

// Family 2: single bytes and lead byte + trail byte.
void build_double_byte(Table &table, Peer &peer)
{
    uint16_t single[256];
    uint16_t row_of[256];
    std::vector<uint8_t> classes(256, kClassInvalid);
    std::vector<uint32_t> codes;
    std::fill(std::begin(row_of), std::end(row_of), kNoRow);

    for (unsigned byte = 0; byte < 256; byte++) {
        uint8_t b = static_cast<uint8_t>(byte);
        single[byte] = kUnmapped;
        Peer::Status status = peer.decode(&b, 1, codes);
        if (status == Peer::kOk) {
            classes[byte] = kClassSingle;
            if (codes.size() == 1 && codes[0] <= 0xFFFF)
                single[byte] = static_cast<uint16_t>(codes[0]);
        }
    }
    if (classes[0] != kClassSingle)
        fail("byte 0x00 is not a single byte");
    row_of[0] = table.main.append_row(wide_row(single));

    for (unsigned lead = 1; lead < 256; lead++) {
        uint8_t b = static_cast<uint8_t>(lead);
        if (peer.decode(&b, 1, codes) != Peer::kIncomplete)
            continue;
        uint16_t row[256];
        bool any = false;
        for (unsigned trail = 0; trail < 256; trail++) {
            uint8_t pair[2] = {b, static_cast<uint8_t>(trail)};
            std::optional<uint16_t> code = peer.decode_one(pair, 2);
            row[trail] = code.value_or(kUnmapped);
            any = any || code.has_value();
        }
        if (!any)
            continue;
        classes[lead] = 2;
        row_of[lead] = table.main.append_row(wide_row(row));
        table.max_sequence = 2;
    }
    for (unsigned i = 0; i < 256; i++) {
        put16(table.header, kFirstByteEntries + 2 * i, row_of[i]);
        table.header[kByteClasses + i] = classes[i];
    }

    build_from_ucs2_rows(
        table,
        [&](uint32_t code) -> std::optional<uint32_t> {
            std::optional<std::vector<uint8_t>> bytes = peer.encode(code);
            if (!bytes)
                return std::nullopt;
            if (bytes->size() == 1)
                return (*bytes)[0];
            if (bytes->size() == 2 && (*bytes)[0] != 0)
                return uint32_t{(*bytes)[0]} << 8 | (*bytes)[1];
            return std::nullopt;
        },
        2, kUnmapped, false);
}

// Family 4: EBCDIC single bytes, and double bytes between SO and SI.
void build_ebcdic_mixed(Table &table, Peer &peer)
{
    uint16_t single[256];
    uint16_t row_of[256];
    std::fill(std::begin(row_of), std::end(row_of), kNoRow);
    for (unsigned byte = 0; byte < 256; byte++) {
        uint8_t b = static_cast<uint8_t>(byte);
        std::optional<uint16_t> code;
        if (byte != kShiftOut && byte != kShiftIn)
            code = peer.decode_one(&b, 1);
        single[byte] = code.value_or(kUnmapped);
        table.header[kByteClasses + byte] = code ? kClassSingle : kClassInvalid;
    }
    row_of[0] = table.main.append_row(wide_row(single));
    for (unsigned lead = 0x40; lead <= 0xFE; lead++) {
        uint16_t row[256];
        bool any = false;
        for (unsigned trail = 0; trail < 256; trail++) {
            uint8_t sequence[4] = {kShiftOut, static_cast<uint8_t>(lead), static_cast<uint8_t>(trail), kShiftIn};
            std::optional<uint16_t> code = peer.decode_one(sequence, 4);
            row[trail] = code.value_or(kUnmapped);
            any = any || code.has_value();
        }
        if (any)
            row_of[lead] = table.main.append_row(wide_row(row));
    }
    for (unsigned i = 0; i < 256; i++)
        put16(table.header, kFirstByteEntries + 2 * i, row_of[i]);
    table.max_sequence = 2;

    build_from_ucs2_rows(
        table,
        [&](uint32_t code) -> std::optional<uint32_t> {
            std::optional<std::vector<uint8_t>> bytes = peer.encode(code);
            if (!bytes)
                return std::nullopt;
            const std::vector<uint8_t> &b = *bytes;
            if (b.size() == 1 && b[0] != kShiftOut && b[0] != kShiftIn)
                return b[0];
            if (b.size() == 4 && b[0] == kShiftOut && b[3] == kShiftIn && b[1] >= 0x40 && b[1] <= 0xFE)
                return uint32_t{b[1]} << 8 | b[2];
            return std::nullopt;
        },
        2, kUnmapped, false);
}

// Family 3: the nested range nodes of a multi-byte code set.
struct Node {
    bool last = false;                // entries are UCS-2 codes, not nodes
    std::map<unsigned, uint16_t> codes;
    std::map<unsigned, int> children; // indexes into the node list
    uint32_t position = kNoNode;
};

class MultiByteBuilder {
public:
    MultiByteBuilder(Table &table, Peer &peer) : table_(table), peer_(peer) {}

    void build()
    {
        uint16_t entry[256];
        uint8_t classes[256];
        std::vector<int> root(256, -1);
        std::vector<uint32_t> codes;
        for (unsigned byte = 0; byte < 256; byte++) {
            uint8_t b = static_cast<uint8_t>(byte);
            entry[byte] = kUnmapped;
            classes[byte] = kClassInvalid;
            Peer::Status status = peer_.decode(&b, 1, codes);
            if (status == Peer::kOk) {
                classes[byte] = kClassSingle;
                if (byte < 0x80 && (codes.size() != 1 || codes[0] != byte))
                    fail("byte below 0x80 does not stand for itself; the code set is not ASCII-based");
                if (codes.size() == 1 && codes[0] <= 0xFFFF)
                    entry[byte] = static_cast<uint16_t>(codes[0]);
            } else if (status == Peer::kIncomplete) {
                std::vector<uint8_t> prefix{b};
                unsigned length = 0;
                root[byte] = explore(prefix, length);
                if (root[byte] >= 0) {
                    classes[byte] = static_cast<uint8_t>(length);
                    if (length > table_.max_sequence)
                        table_.max_sequence = static_cast<uint16_t>(length);
                }
            }
        }

        // Rows towards the code set come first, then the nodes the first-byte
        // table points to, so that both fit 16-bit positions; deeper nodes
        // follow and are reached through 32-bit positions.
        build_from_ucs2_rows(
            table_,
            [&](uint32_t code) -> std::optional<uint32_t> {
                std::optional<std::vector<uint8_t>> bytes = peer_.encode(code);
                if (!bytes || bytes->empty() || bytes->size() > kMaxSequence)
                    return std::nullopt;
                if (bytes->size() > 1 && (*bytes)[0] == 0)
                    return std::nullopt;
                uint32_t value = 0;
                for (uint8_t b : *bytes)
                    value = value << 8 | b;
                return value;
            },
            4, kUnmapped32, false);
        for (unsigned byte = 0; byte < 256; byte++)
            if (root[byte] >= 0) {
                uint32_t position = place(root[byte]);
                if (position >= kNoRow)
                    fail("first-level node beyond 16-bit positions");
                entry[byte] = static_cast<uint16_t>(position);
            }
        for (unsigned byte = 0; byte < 256; byte++)
            if (root[byte] >= 0)
                place_children(root[byte]);
        for (int index = 0; index < static_cast<int>(nodes_.size()); index++)
            write(index);
        for (unsigned i = 0; i < 256; i++) {
            put16(table_.header, kFirstByteEntries + 2 * i, entry[i]);
            table_.header[kByteClasses + i] = classes[i];
        }
    }

private:
    // Explores the sequences that begin with prefix; returns the node for the
    // next byte (or -1 when none is valid) and the length of the sequences.
    int explore(std::vector<uint8_t> &prefix, unsigned &length)
    {
        if (prefix.size() >= kMaxSequence)
            return -1;
        Node node;
        std::vector<uint32_t> codes;
        unsigned child_length = 0;
        for (unsigned trail = kEucTrailLow; trail <= kEucTrailHigh; trail++) {
            prefix.push_back(static_cast<uint8_t>(trail));
            Peer::Status status = peer_.decode(prefix.data(), prefix.size(), codes);
            if (status == Peer::kOk) {
                if (!node.children.empty())
                    fail("sequences of one lead byte differ in length");
                node.last = true;
                node.codes[trail] = codes.size() == 1 && codes[0] <= 0xFFFF ? static_cast<uint16_t>(codes[0])
                                                                              : kUnmapped;
            } else if (status == Peer::kIncomplete) {
                unsigned sub_length = 0;
                int child = explore(prefix, sub_length);
                if (child >= 0) {
                    if (node.last || (child_length != 0 && child_length != sub_length))
                        fail("sequences of one lead byte differ in length");
                    child_length = sub_length;
                    node.children[trail] = child;
                }
            }
            prefix.pop_back();
        }
        if (node.codes.empty() && node.children.empty())
            return -1;
        length = node.last ? static_cast<unsigned>(prefix.size()) + 1 : child_length;
        nodes_.push_back(std::move(node));
        return static_cast<int>(nodes_.size()) - 1;
    }

    std::pair<unsigned, unsigned> span(const Node &node) const
    {
        unsigned low = node.last ? node.codes.begin()->first : node.children.begin()->first;
        unsigned high = node.last ? node.codes.rbegin()->first : node.children.rbegin()->first;
        return {low, high - low + 1};
    }

    uint32_t place(int index)
    {
        Node &node = nodes_[index];
        if (node.position == kNoNode) {
            auto [low, count] = span(node);
            size_t size = kNodeHeaderSize + count * (node.last ? 2 : 4);
            node.position = table_.main.append(std::vector<uint8_t>(size, 0));
        }
        return node.position;
    }

    void place_children(int index)
    {
        std::vector<int> children;
        for (auto &[trail, child] : nodes_[index].children)
            children.push_back(child);
        for (int child : children)
            place(child);
        for (int child : children)
            place_children(child);
    }

    void write(int index)
    {
        const Node &node = nodes_[index];
        auto [low, count] = span(node);
        std::vector<uint8_t> block(kNodeHeaderSize + count * (node.last ? 2 : 4));
        put16(block, 0, static_cast<uint16_t>(low));
        put16(block, 2, static_cast<uint16_t>(count));
        for (unsigned i = 0; i < count; i++) {
            if (node.last) {
                auto found = node.codes.find(low + i);
                put16(block, kNodeHeaderSize + 2 * i, found == node.codes.end() ? kUnmapped : found->second);
            } else {
                auto found = node.children.find(low + i);
                put32(block, kNodeHeaderSize + 4 * i,
                      found == node.children.end() ? kNoNode : nodes_[found->second].position);
            }
        }
        pending_.emplace_back(node.position, std::move(block));
    }

public:
    // Copies the written nodes into the main area once it is complete.
    void finish(std::vector<uint8_t> &main) const
    {
        for (const auto &[position, block] : pending_)
            std::memcpy(main.data() + size_t{position} * 4, block.data(), block.size());
    }

private:
    Table &table_;
    Peer &peer_;
    std::vector<Node> nodes_;
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> pending_;
};

// The engine's index of a four-byte sequence (layout.h).
uint32_t four_byte_index(const uint8_t *b)
{
    return ((((b[0] & 0x7Fu) * 10 + b[1]) * 126 + b[2]) * 10 + b[3]) - kIndexBias;
}

struct Range {
    uint32_t first_index;
    uint16_t first_code;
    uint16_t length;
};

// Adds index -> code to a list of ranges built in ascending order of the key.
void extend_ranges(std::vector<Range> &ranges, uint32_t index, uint16_t code)
{
    if (!ranges.empty()) {
        Range &last = ranges.back();
        if (last.length < 0xFFFF && index == last.first_index + last.length &&
            code == last.first_code + last.length) {
            last.length++;
            return;
        }
    }
    ranges.push_back({index, code, 1});
}

// Family 10: GB18030 with its two-byte rows and four-byte ranges.
void build_four_byte(Table &table, Peer &peer)
{
    uint16_t row_of[256];
    std::vector<uint32_t> codes;
    std::fill(std::begin(row_of), std::end(row_of), kNoRow);
    for (unsigned byte = 0; byte < 256; byte++) {
        uint8_t b = static_cast<uint8_t>(byte);
        Peer::Status status = peer.decode(&b, 1, codes);
        bool lead = byte >= 0x81 && byte <= 0xFE;
        bool single = status == Peer::kOk && codes.size() == 1 && codes[0] == byte;
        if ((byte < 0x80) != single || lead != (status == Peer::kIncomplete))
            fail("the code set does not have the byte structure of GB18030");
        table.header[kByteClasses + byte] = byte < 0x80 ? kClassSingle : lead ? 2 : kClassInvalid;
    }
    for (unsigned lead = 0x81; lead <= 0xFE; lead++) {
        uint16_t row[256];
        for (unsigned trail = 0; trail < 256; trail++) {
            uint8_t pair[2] = {static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)};
            std::optional<uint16_t> code;
            if (trail < '0' || trail > '9')
                code = peer.decode_one(pair, 2);
            row[trail] = code.value_or(kUnmapped);
        }
        row_of[lead] = table.main.append_row(wide_row(row));
    }
    for (unsigned i = 0; i < 256; i++)
        put16(table.header, kFirstByteEntries + 2 * i, i < 0x80 ? static_cast<uint16_t>(i) : row_of[i]);
    table.max_sequence = 4;

    // Four-byte sequences that stand for BMP characters: b1 from 0x81 to 0x84.
    std::vector<Range> decoding;
    for (unsigned b1 = 0x81; b1 <= 0x84; b1++)
        for (unsigned b2 = '0'; b2 <= '9'; b2++)
            for (unsigned b3 = 0x81; b3 <= 0xFE; b3++)
                for (unsigned b4 = '0'; b4 <= '9'; b4++) {
                    uint8_t sequence[4] = {static_cast<uint8_t>(b1), static_cast<uint8_t>(b2),
                                           static_cast<uint8_t>(b3), static_cast<uint8_t>(b4)};
                    if (std::optional<uint16_t> code = peer.decode_one(sequence, 4))
                        extend_ranges(decoding, four_byte_index(sequence), *code);
                }

    std::vector<Range> encoding;
    build_from_ucs2_rows(
        table,
        [&](uint32_t code) -> std::optional<uint32_t> {
            std::optional<std::vector<uint8_t>> bytes = peer.encode(code);
            if (!bytes)
                return std::nullopt;
            const std::vector<uint8_t> &b = *bytes;
            if (b.size() == 1)
                return b[0];
            if (b.size() == 2 && b[0] >= 0x81)
                return uint32_t{b[0]} << 8 | b[1];
            if (b.size() == 4) {
                extend_ranges(encoding, four_byte_index(b.data()), static_cast<uint16_t>(code));
                return kFourByteEntry;
            }
            return std::nullopt;
        },
        2, kUnmapped, false);
    // The encoding ranges were built in ascending order of the code, as the
    // engine's binary search needs; the decoding ranges in ascending index.
    for (size_t i = 1; i < decoding.size(); i++)
        if (decoding[i].first_index < decoding[i - 1].first_index + decoding[i - 1].length)
            fail("decoding ranges out of order");

    if (decoding.size() > 0xFFFF || encoding.size() > 0xFFFF)
        fail("too many four-byte ranges");
    std::vector<uint8_t> &area = table.range_area;
    area.assign(kRangeAreaHeaderSize + kRangeSize * (decoding.size() + encoding.size()), 0);
    put16(area, 0, static_cast<uint16_t>(decoding.size()));
    put16(area, 2, static_cast<uint16_t>(encoding.size()));
    size_t offset = kRangeAreaHeaderSize;
    for (const std::vector<Range> *list : {&decoding, &encoding})
        for (const Range &range : *list) {
            put32(area, offset, range.first_index);
            put16(area, offset + 4, range.first_code);
            put16(area, offset + 6, range.length);
            offset += kRangeSize;
        }
}

const Codeset *find_codeset(std::string_view name)
{
    for (const Codeset &codeset : kCodesets)
        if (name == codeset.file)
            return &codeset;
    return nullptr;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes)
{
    std::string temporary = path + ".tmp";
    FILE *file = std::fopen(temporary.c_str(), "wb");
    if (!file)
        fail("cannot create " + temporary + ": " + std::strerror(errno));
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    ok = std::fclose(file) == 0 && ok;
    if (!ok || std::rename(temporary.c_str(), path.c_str()) != 0)
        fail("cannot write " + path + ": " + std::strerror(errno));
}

void write_table(const Codeset &codeset, const std::string &path)
{
    Peer peer(codeset.peer_name);
    Table table;
    std::vector<uint8_t> &header = table.header;
    size_t name_length = std::strlen(codeset.file);
    // The name field of a family 10 table ends where the range offset begins.
    size_t name_room = codeset.family == kFamilyFourByte ? kRangeAreaOffset - kName : kNameSize;
    if (name_length >= name_room || std::strlen(codeset.peer_name) >= kHeader64Size)
        fail(std::string("name too long: ") + codeset.file);

    std::unique_ptr<MultiByteBuilder> multi;
    switch (codeset.family) {
    case kFamilyAsciiSingle:
    case kFamilyEbcdicSingle:
        build_single_byte(table, peer, codeset.family);
        break;
    case kFamilyAsciiDouble:
        build_double_byte(table, peer);
        break;
    case kFamilyAsciiMulti:
        multi = std::make_unique<MultiByteBuilder>(table, peer);
        multi->build();
        break;
    case kFamilyEbcdicMixed:
        build_ebcdic_mixed(table, peer);
        break;
    case kFamilyFourByte:
        build_four_byte(table, peer);
        break;
    default:
        fail("unknown family");
    }

    std::vector<uint8_t> main = table.main.bytes();
    if (multi)
        multi->finish(main);

    size_t range_offset = table.range_area.empty() ? 0 : kHeaderSize;
    size_t main_offset = kHeaderSize + table.range_area.size();
    if (range_offset > 0xFFFF)
        fail("range area offset beyond 16 bits");
    put32(header, kMainOffset, static_cast<uint32_t>(main_offset));
    std::memcpy(&header[kMagic], kMagicText, sizeof kMagicText);
    std::memcpy(&header[kName], codeset.file, name_length);
    put16(header, kRangeAreaOffset, static_cast<uint16_t>(range_offset));
    put16(header, kFamily, codeset.family);
    put16(header, kFamilyOverride, 0);
    put16(header, kHeader56, table.max_sequence);
    put16(header, kHeader62, kLayoutVersion);
    std::memcpy(&header[kHeader64], codeset.peer_name, std::strlen(codeset.peer_name));

    std::vector<uint8_t> file = header;
    file.insert(file.end(), table.range_area.begin(), table.range_area.end());
    file.insert(file.end(), main.begin(), main.end());
    write_file(path, file);
}

void write_aliases(const std::string &path)
{
    std::string text =
        "# Aliases of the converter engine: a normalised code set name (upper case,\n"
        "# letters and digits only) and the name of the table that serves it.\n"
        "# Written by ucvtables from its list of code sets.\n";
    auto add = [&](const char *aliases, const char *target) {
        std::string_view rest(aliases);
        while (!rest.empty()) {
            size_t blank = rest.find(' ');
            std::string_view alias = rest.substr(0, blank);
            if (!alias.empty() && alias != target) {
                text.append(alias);
                text.append(" ");
                text.append(target);
                text.append("\n");
            }
            rest = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
        }
    };
    add(kUtf8Aliases, "UTF8");
    for (const Codeset &codeset : kCodesets) {
        // The name iconv uses, normalised, is an alias too.
        std::string peer;
        for (const char *p = codeset.peer_name; *p; p++)
            if (std::isalnum(static_cast<unsigned char>(*p)))
                peer.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(*p))));
        std::string aliases = peer + " " + codeset.aliases;
        add(aliases.c_str(), codeset.file);
    }
    write_file(path, std::vector<uint8_t>(text.begin(), text.end()));
}

} // namespace

int main(int argc, char **argv)
{
    std::string_view command = argc > 1 ? argv[1] : "";
    if (command == "table" && argc == 4) {
        const Codeset *codeset = find_codeset(argv[2]);
        if (!codeset)
            fail(std::string("unknown code set ") + argv[2]);
        write_table(*codeset, argv[3]);
        return 0;
    }
    if (command == "aliases" && argc == 3) {
        write_aliases(argv[2]);
        return 0;
    }
    if (command == "list" && argc == 2) {
        for (const Codeset &codeset : kCodesets)
            std::printf("%s\n", codeset.file);
        return 0;
    }
    std::fprintf(stderr, "usage: ucvtables table NAME OUTPUT | aliases OUTPUT | list\n");
    return 2;
}
