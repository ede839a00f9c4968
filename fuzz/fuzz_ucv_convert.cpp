// Fuzzes the converters of every family with arbitrary input. The first byte
// chooses the code set, the second the direction and the target room, the
// third where the input is cut in two; the rest is the text.
//
// Besides running clean, the converters must agree with themselves: the text
// converted in two pieces, as the code-page layer does (a character cut by the
// boundary is handed on with the second piece), gives the same bytes as the
// text converted whole.
#include <libiconv/ucv.h>

#include "build_tables.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char *const kNames[] = {
    "UTF8",     "OS",      "ISO88591", "ISO88592", "ISO88595", "ISO88596", "ISO88597", "ISO88598", "ISO88599",
    "ISO885915", "437",    "850",      "852",      "857",      "862",      "864",      "866",      "869",
    "TIS620",   "1250",    "1251",     "1252",     "1253",     "1254",     "1255",     "1256",     "EUCJP",
    "EUCKR",    "EUCCN",   "EUCTW",    "SJIS",     "GBK",      "BIG5",     "949",      "GB18030",  "037",
    "500",      "1047",    "930",      "939",      "ISO88593", "ISO88594", "ISO885910", "ISO885911", "ISO885913",
    "ISO885914", "ISO885916", "KOI8R",  "KOI8U",    "1257",
};
constexpr size_t kCount = sizeof kNames / sizeof kNames[0];

std::vector<UcvCodeset *> open_all()
{
    use_build_tree_tables();
    std::vector<UcvCodeset *> sets;
    for (const char *name : kNames) {
        UcvCodeset *codeset = std::strcmp(name, "OS") == 0 ? ucv_default() : ucv_open(name);
        sets.push_back(codeset);
    }
    return sets;
}

std::vector<unsigned char> convert_pieces(UcvCodeset *codeset, int direction, const uint8_t *text, size_t size,
                                          size_t cut)
{
    std::vector<unsigned char> out(4 * size + 16);
    unsigned char *d = out.data();
    unsigned char *end = out.data() + out.size();
    ucv_reset(codeset);
    const unsigned char *s = text;
    const unsigned char *stops[] = {text + cut, text + size};
    for (const unsigned char *stop : stops) {
        if (s > stop)
            continue;
        int result = ucv_convert(codeset, direction, &s, stop, &d, end);
        if (result == UCV_TARGET_FULL)
            abort(); // four bytes per source byte always suffice
        if (s < text || s > stop || d < out.data() || d > end)
            abort();
    }
    ucv_finish(codeset, direction, &d, end);
    out.resize(static_cast<size_t>(d - out.data()));
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // Opened once and kept for the life of the process.
    static const std::vector<UcvCodeset *> *const sets = new std::vector<UcvCodeset *>(open_all());
    if (size < 3)
        return 0;
    UcvCodeset *codeset = (*sets)[data[0] % kCount];
    if (!codeset)
        return 0;
    int direction = data[1] & 3;
    size_t room = data[1] >> 2; // 0 .. 63 bytes for the bounded conversion
    const uint8_t *text = data + 3;
    size_t length = size - 3;
    size_t cut = length ? data[2] % (length + 1) : 0;

    // Whole and in two pieces, with room enough.
    std::vector<unsigned char> whole = convert_pieces(codeset, direction, text, length, length);
    std::vector<unsigned char> pieces = convert_pieces(codeset, direction, text, length, cut);
    if (whole != pieces)
        abort();

    // A bounded target: the routine stops inside it.
    std::vector<unsigned char> small(room + 1, 0xA5);
    const unsigned char *s = text;
    unsigned char *d = small.data();
    ucv_reset(codeset);
    ucv_convert(codeset, direction, &s, text + length, &d, small.data() + room);
    ucv_finish(codeset, direction, &d, small.data() + room);
    if (d > small.data() + room || small[room] != 0xA5 || s > text + length)
        abort();

    // The whole-buffer and allocating forms.
    int n = static_cast<int>(length);
    const char *chars = reinterpret_cast<const char *>(text);
    std::vector<char> target(room + 1);
    ucv_to_utf8(codeset, chars, n, target.data(), static_cast<int>(room));
    ucv_from_utf8(codeset, chars, n, target.data(), static_cast<int>(room));
    std::vector<UcvChar> units(room / 2 + 1);
    ucv_to_ucs2(codeset, chars, n, units.data(), static_cast<int>(units.size()));
    std::vector<UcvChar> source(length / 2);
    if (!source.empty())
        std::memcpy(source.data(), text, source.size() * 2);
    ucv_from_ucs2(codeset, source.data(), static_cast<int>(source.size()), target.data(), static_cast<int>(room));
    int written = 0;
    if (char *buffer = ucv_to_utf8_alloc(codeset, chars, n, &written)) {
        if (written < 0 || written > 3 * n || buffer[written] != 0)
            abort();
        std::free(buffer);
    }
    if (char *buffer = ucv_from_utf8_alloc(codeset, chars, n, &written)) {
        if (written < 0 || written > 2 * n || buffer[written] != 0)
            abort();
        std::free(buffer);
    }
    return 0;
}
