// Proof of the shipped tables against the system's iconv (glibc): every BMP
// character that iconv maps, for every shipped code set, converted through the
// engine in both directions and compared byte for byte.
//
// Towards the code set, each code iconv encodes is converted from UTF-8 by the
// engine. Towards UTF-8, each byte sequence iconv decodes to one BMP character
// is converted by the engine; the sequences are found by asking iconv, byte by
// byte, which prefixes are complete, incomplete or invalid. The only difference
// allowed is the engine's substitution: a substituted '?' (0x6F in EBCDIC),
// counted in the object, where iconv has a mapping the table cannot hold.
#include <libiconv/internal.h>
#include <libiconv/ucv.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

using namespace quv::ucv_layout;
using Bytes = std::vector<uint8_t>;

// The code sets the tables must serve, with the family that serves each.
struct Expected {
    const char *name;
    uint16_t family;
};
constexpr Expected kShipped[] = {
    {"ISO88591", 1}, {"ISO88592", 1}, {"ISO88595", 1}, {"ISO88596", 1}, {"ISO88597", 1}, {"ISO88598", 1},
    {"ISO88599", 1}, {"ISO885915", 1}, {"437", 1},     {"850", 1},      {"852", 1},      {"857", 1},
    {"862", 1},      {"864", 2},       {"866", 1},     {"869", 1},      {"TIS620", 1},   {"1250", 1},
    {"1251", 1},     {"1252", 1},      {"1253", 1},    {"1254", 1},     {"1255", 1},     {"1256", 1},
    {"EUCJP", 3},    {"EUCKR", 2},     {"EUCCN", 2},   {"EUCTW", 3},    {"SJIS", 2},     {"GBK", 2},
    {"BIG5", 2},     {"949", 2},       {"GB18030", 10}, {"037", 8},     {"500", 8},      {"1047", 8},
    {"930", 4},      {"939", 4},      {"ISO88593", 1}, {"ISO88594", 1}, {"ISO885910", 1}, {"ISO885911", 1},
    {"ISO885913", 1}, {"ISO885914", 1}, {"ISO885916", 1}, {"KOI8R", 1},   {"KOI8U", 1},    {"1257", 1},
};

class Peer {
public:
    enum Status { kOk, kIncomplete, kInvalid };

    explicit Peer(const char *name)
        : decoder_(iconv_open("UCS-4LE", name)), encoder_(iconv_open(name, "UCS-4LE"))
    {
    }
    ~Peer()
    {
        if (usable()) {
            iconv_close(decoder_);
            iconv_close(encoder_);
        }
    }
    bool usable() const
    {
        return decoder_ != reinterpret_cast<iconv_t>(-1) && encoder_ != reinterpret_cast<iconv_t>(-1);
    }

    Status decode(const Bytes &bytes, std::vector<uint32_t> &codes)
    {
        uint32_t out[16];
        char *in = const_cast<char *>(reinterpret_cast<const char *>(bytes.data()));
        size_t in_left = bytes.size();
        char *out_ptr = reinterpret_cast<char *>(out);
        size_t out_left = sizeof out;
        iconv(decoder_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(decoder_, &in, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1))
            return errno == EINVAL ? kIncomplete : kInvalid;
        iconv(decoder_, nullptr, nullptr, &out_ptr, &out_left);
        codes.assign(out, out + (sizeof out - out_left) / 4);
        return kOk;
    }

    bool encode(uint32_t code, Bytes &bytes)
    {
        uint8_t out[32];
        char *in = reinterpret_cast<char *>(&code);
        size_t in_left = 4;
        char *out_ptr = reinterpret_cast<char *>(out);
        size_t out_left = sizeof out;
        iconv(encoder_, nullptr, nullptr, nullptr, nullptr);
        if (iconv(encoder_, &in, &in_left, &out_ptr, &out_left) == static_cast<size_t>(-1))
            return false;
        iconv(encoder_, nullptr, nullptr, &out_ptr, &out_left);
        bytes.assign(out, out + (sizeof out - out_left));
        return true;
    }

private:
    iconv_t decoder_;
    iconv_t encoder_;
};

Bytes utf8_of(uint32_t code)
{
    if (code < 0x80)
        return {static_cast<uint8_t>(code)};
    if (code < 0x800)
        return {static_cast<uint8_t>(0xC0 | code >> 6), static_cast<uint8_t>(0x80 | (code & 0x3F))};
    return {static_cast<uint8_t>(0xE0 | code >> 12), static_cast<uint8_t>(0x80 | (code >> 6 & 0x3F)),
            static_cast<uint8_t>(0x80 | (code & 0x3F))};
}

std::string hex(const Bytes &bytes)
{
    std::string text;
    char part[4];
    for (uint8_t b : bytes) {
        std::snprintf(part, sizeof part, "%02X", b);
        text += part;
    }
    return text;
}

// Converts one character through the engine's stepwise interface, as the
// code-page layer does: reset, convert, finish.
Bytes through_engine(UcvCodeset *codeset, int direction, const Bytes &source)
{
    unsigned char target[16];
    const unsigned char *s = source.data();
    unsigned char *d = target;
    ucv_reset(codeset);
    int result = ucv_convert(codeset, direction, &s, source.data() + source.size(), &d, target + sizeof target);
    EXPECT_EQ(result, UCV_SOURCE_USED_UP) << hex(source);
    ucv_finish(codeset, direction, &d, target + sizeof target);
    return Bytes(target, d);
}

struct Tally {
    size_t compared = 0;
    size_t substituted = 0;
    size_t differing = 0;
    std::vector<std::string> examples;

    // Records one comparison; a difference is allowed when the engine
    // substituted exactly this character.
    void compare(const Bytes &source, const Bytes &peer, const Bytes &engine, unsigned substitutions,
                 uint8_t question_mark)
    {
        compared++;
        if (engine == peer)
            return;
        if (substitutions == 1 && engine == Bytes{question_mark}) {
            substituted++;
            return;
        }
        differing++;
        if (examples.size() < 8)
            examples.push_back(hex(source) + ": iconv " + hex(peer) + ", engine " + hex(engine));
    }
};

class PeerComparison {
public:
    PeerComparison(UcvCodeset *codeset, Peer &peer, uint16_t family)
        : codeset_(codeset), peer_(peer), family_(family)
    {
    }

    void towards_codeset(Tally &tally)
    {
        uint8_t question_mark = family_ == 4 || family_ == 8 ? 0x6F : '?';
        Bytes expected;
        for (uint32_t code = 0; code <= 0xFFFF; code++) {
            if ((code >= 0xD800 && code <= 0xDFFF) || !peer_.encode(code, expected))
                continue;
            unsigned before = ucv_subst_count(codeset_);
            Bytes got = through_engine(codeset_, UCV_FROM_UTF8, utf8_of(code));
            tally.compare(utf8_of(code), expected, got, ucv_subst_count(codeset_) - before, question_mark);
        }
    }

    void towards_utf8(Tally &tally)
    {
        tally_ = &tally;
        if (family_ == 4) {
            for (unsigned b = 0; b < 256; b++)
                if (b != 0x0E && b != 0x0F)
                    check({static_cast<uint8_t>(b)});
            for (unsigned lead = 0; lead < 256; lead++)
                for (unsigned trail = 0; trail < 256; trail++)
                    check({0x0E, static_cast<uint8_t>(lead), static_cast<uint8_t>(trail), 0x0F});
            return;
        }
        if (family_ == 10) {
            for (unsigned b = 0; b < 256; b++)
                check({static_cast<uint8_t>(b)});
            for (unsigned lead = 0x80; lead < 256; lead++)
                for (unsigned trail = 0; trail < 256; trail++)
                    if (trail < '0' || trail > '9')
                        check({static_cast<uint8_t>(lead), static_cast<uint8_t>(trail)});
            for (unsigned b1 = 0x81; b1 <= 0x84; b1++)
                for (unsigned b2 = '0'; b2 <= '9'; b2++)
                    for (unsigned b3 = 0x81; b3 <= 0xFE; b3++)
                        for (unsigned b4 = '0'; b4 <= '9'; b4++)
                            check({static_cast<uint8_t>(b1), static_cast<uint8_t>(b2), static_cast<uint8_t>(b3),
                                   static_cast<uint8_t>(b4)});
            return;
        }
        Bytes prefix;
        explore(prefix);
    }

private:
    // Compares one sequence when iconv decodes it to one BMP character;
    // returns iconv's verdict.
    Peer::Status check(const Bytes &sequence)
    {
        std::vector<uint32_t> codes;
        Peer::Status status = peer_.decode(sequence, codes);
        if (status != Peer::kOk || codes.size() != 1 || codes[0] > 0xFFFF ||
            (codes[0] >= 0xD800 && codes[0] <= 0xDFFF))
            return status;
        unsigned before = ucv_subst_count(codeset_);
        Bytes got = through_engine(codeset_, UCV_TO_UTF8, sequence);
        tally_->compare(sequence, utf8_of(codes[0]), got, ucv_subst_count(codeset_) - before, '?');
        return status;
    }

    // Walks the sequences iconv accepts, one byte more at each level. Beyond
    // the second byte iconv reports most prefixes incomplete without looking at
    // them, so the third byte of four-byte sequences is tried over the EUC range
    // and its edges; a level where sequences end is tried whole.
    void explore(Bytes &prefix)
    {
        size_t depth = prefix.size();
        if (depth >= 4)
            return;
        std::vector<unsigned> bytes;
        bool narrow = depth >= 2;
        for (unsigned b = 0; b < 256; b++)
            if (!narrow || (b >= 0xA1 && b <= 0xFE) || b == 0x00 || b == 0x41 || b == 0x80 || b == 0xA0 ||
                b == 0xFF)
                bytes.push_back(b);
        bool complete_here = false;
        std::vector<unsigned> incomplete;
        for (unsigned b : bytes) {
            prefix.push_back(static_cast<uint8_t>(b));
            Peer::Status status = check(prefix);
            if (status == Peer::kOk)
                complete_here = true;
            else if (status == Peer::kIncomplete)
                incomplete.push_back(b);
            prefix.pop_back();
        }
        if (narrow && complete_here)
            for (unsigned b = 0; b < 256; b++)
                if (!((b >= 0xA1 && b <= 0xFE) || b == 0x00 || b == 0x41 || b == 0x80 || b == 0xA0 || b == 0xFF)) {
                    prefix.push_back(static_cast<uint8_t>(b));
                    check(prefix);
                    prefix.pop_back();
                }
        for (unsigned b : incomplete) {
            prefix.push_back(static_cast<uint8_t>(b));
            explore(prefix);
            prefix.pop_back();
        }
    }

    UcvCodeset *codeset_;
    Peer &peer_;
    uint16_t family_;
    Tally *tally_ = nullptr;
};

TEST(PeerComparison, EveryShippedCodeSetMatchesIconv)
{
    size_t total_compared = 0;
    for (const Expected &expected : kShipped) {
        SCOPED_TRACE(expected.name);
        UcvCodeset *codeset = ucv_open(expected.name);
        ASSERT_NE(codeset, nullptr) << "no table for " << expected.name << " (TISDIR=" << ucv_tisdir() << ")";
        uint32_t size = 0;
        const unsigned char *table = ucv_get_table(codeset, &size);
        ASSERT_NE(table, nullptr);
        ASSERT_GE(size, kHeaderSize);
        char peer_name[kHeader64Size + 1] = {};
        std::memcpy(peer_name, table + kHeader64, kHeader64Size);
        uint16_t family = static_cast<uint16_t>(table[kFamily] | table[kFamily + 1] << 8);
        EXPECT_EQ(family, expected.family);
        EXPECT_STREQ(ucv_name(codeset), expected.name);

        Peer peer(peer_name);
        ASSERT_TRUE(peer.usable()) << "iconv does not know " << peer_name;
        PeerComparison comparison(codeset, peer, family);
        Tally from_ucs, to_ucs;
        comparison.towards_codeset(from_ucs);
        comparison.towards_utf8(to_ucs);
        std::printf("%-9s %-11s family %2u  UCS->code set: %6zu compared, %4zu substituted, %zu differ;"
                    "  code set->UCS: %6zu compared, %4zu substituted, %zu differ\n",
                    expected.name, peer_name, family, from_ucs.compared, from_ucs.substituted, from_ucs.differing,
                    to_ucs.compared, to_ucs.substituted, to_ucs.differing);
        EXPECT_EQ(from_ucs.differing, 0u) << ::testing::PrintToString(from_ucs.examples);
        EXPECT_EQ(to_ucs.differing, 0u) << ::testing::PrintToString(to_ucs.examples);
        EXPECT_GT(from_ucs.compared, 0u);
        EXPECT_GT(to_ucs.compared, 0u);
        total_compared += from_ucs.compared + to_ucs.compared;
        ucv_close(codeset);
    }
    std::printf("%zu characters compared in all\n", total_compared);
}

} // namespace
