// Converts 1 MB of text of each engine family to and from UTF-8, through the
// converter engine and through glibc's iconv, and prints the speeds and their
// ratio (engine / iconv; above 1 the engine is faster). The outputs of the two
// are compared too, so that the figures are about the same work.
#include <libiconv/ucv.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iconv.h>
#include <string>
#include <vector>

namespace {

constexpr size_t kTextSize = 1 << 20;

struct Case {
    const char *engine_name;
    const char *peer_name;
    const char *family;
    // The characters the text is made of, beyond ASCII: [first, last] ranges.
    std::vector<std::pair<uint32_t, uint32_t>> repertoire;
    int ascii_percent;
};

std::string utf8_of(uint32_t code)
{
    std::string s;
    if (code < 0x80) {
        s += static_cast<char>(code);
    } else if (code < 0x800) {
        s += static_cast<char>(0xC0 | code >> 6);
        s += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        s += static_cast<char>(0xE0 | code >> 12);
        s += static_cast<char>(0x80 | (code >> 6 & 0x3F));
        s += static_cast<char>(0x80 | (code & 0x3F));
    }
    return s;
}

// Converts a whole buffer with iconv; returns false when it does not convert.
bool peer_convert(iconv_t cd, const std::string &in, std::string &out)
{
    out.resize(4 * in.size() + 16);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, &op, &ol);
    out.resize(out.size() - ol);
    return true;
}

// A text of the code set of about kTextSize bytes: words of ASCII letters and
// of characters of the repertoire that iconv maps, in a fixed pseudo-random
// order. Returns it in UTF-8.
std::string make_text(const Case &c, iconv_t to_native)
{
    std::vector<uint32_t> codes;
    for (auto [first, last] : c.repertoire)
        for (uint32_t code = first; code <= last; code++) {
            std::string native;
            if (peer_convert(to_native, utf8_of(code), native))
                codes.push_back(code);
        }
    uint32_t state = 12345;
    auto next = [&state] {
        state = state * 1103515245 + 12345;
        return state >> 8;
    };
    std::string text;
    size_t native_size = 0;
    while (native_size < kTextSize) {
        bool ascii = static_cast<int>(next() % 100) < c.ascii_percent || codes.empty();
        int length = 2 + static_cast<int>(next() % 6);
        for (int i = 0; i < length; i++) {
            uint32_t code = ascii ? 'a' + next() % 26 : codes[next() % codes.size()];
            text += utf8_of(code);
            native_size += ascii ? 1 : (code < 0x100 ? 1 : 2);
        }
        text += next() % 8 == 0 ? '\n' : ' ';
        native_size++;
    }
    return text;
}

template <class F>
double seconds_per_run(F &&run)
{
    using clock = std::chrono::steady_clock;
    double best = 1e9;
    for (int round = 0; round < 5; round++) {
        int runs = 0;
        auto start = clock::now();
        double elapsed;
        do {
            run();
            runs++;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < 0.05);
        best = std::min(best, elapsed / runs);
    }
    return best;
}

} // namespace

int main()
{
    if (!std::getenv("TISDIR"))
        setenv("TISDIR", QUV_TISDIR, 1);
    const Case cases[] = {
        {"ISO88591", "ISO-8859-1", "1 (ASCII single byte)", {{0xC0, 0xFF}}, 90},
        {"SJIS", "SJIS", "2 (ASCII double byte)", {{0x3041, 0x30F6}, {0x4E00, 0x9FA0}, {0xFF61, 0xFF9F}}, 25},
        {"EUCJP", "EUC-JP", "3 (ASCII multi-byte)", {{0x3041, 0x30F6}, {0x4E00, 0x9FA0}, {0xFF61, 0xFF9F}}, 25},
        {"GB18030", "GB18030", "10 (two and four bytes)", {{0x4E00, 0x9FA0}, {0x0400, 0x04FF}, {0x1200, 0x137F}}, 25},
        {"930", "IBM930", "4 (EBCDIC mixed)", {{0x3041, 0x30F6}, {0x4E00, 0x9FA0}, {0xFF61, 0xFF9F}}, 25},
    };
    std::printf("%-9s %-24s %-10s %10s %10s %7s\n", "code set", "family", "direction", "engine", "iconv", "ratio");
    int failures = 0;
    for (const Case &c : cases) {
        iconv_t to_native = iconv_open(c.peer_name, "UTF-8");
        iconv_t to_utf8 = iconv_open("UTF-8", c.peer_name);
        UcvCodeset *codeset = ucv_open(c.engine_name);
        if (to_native == reinterpret_cast<iconv_t>(-1) || to_utf8 == reinterpret_cast<iconv_t>(-1) || !codeset) {
            std::printf("%-9s cannot be opened (TISDIR=%s)\n", c.engine_name, ucv_tisdir());
            failures++;
            continue;
        }
        std::string utf8 = make_text(c, to_native);
        std::string native;
        if (!peer_convert(to_native, utf8, native)) {
            std::printf("%-9s: iconv cannot convert the text\n", c.engine_name);
            failures++;
            continue;
        }

        std::string engine_out(3 * std::max(utf8.size(), native.size()) + 16, '\0');
        std::string peer_out;
        struct Direction {
            const char *name;
            const std::string &source;
            iconv_t peer;
            bool towards_utf8;
        } directions[] = {{"to UTF-8", native, to_utf8, true}, {"from UTF-8", utf8, to_native, false}};
        for (const Direction &d : directions) {
            int written = 0;
            auto engine = [&] {
                int length = static_cast<int>(d.source.size());
                int room = static_cast<int>(engine_out.size());
                written = d.towards_utf8 ? ucv_to_utf8(codeset, d.source.data(), length, engine_out.data(), room)
                                         : ucv_from_utf8(codeset, d.source.data(), length, engine_out.data(), room);
            };
            auto peer = [&] { peer_convert(d.peer, d.source, peer_out); };
            double engine_time = seconds_per_run(engine);
            double peer_time = seconds_per_run(peer);
            bool same = std::string(engine_out.data(), static_cast<size_t>(written)) == peer_out;
            double megabytes = static_cast<double>(native.size()) / 1e6;
            std::printf("%-9s %-24s %-10s %7.0f MB/s %5.0f MB/s %6.2fx%s\n", c.engine_name, c.family, d.name,
                        megabytes / engine_time, megabytes / peer_time, peer_time / engine_time,
                        same ? "" : "  (outputs differ)");
            if (!same)
                failures++;
        }
        ucv_close(codeset);
        iconv_close(to_native);
        iconv_close(to_utf8);
    }
    std::printf("speeds count bytes of the code set side (about %zu per text)\n", kTextSize);
    return failures ? 1 : 0;
}
