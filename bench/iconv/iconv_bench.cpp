// Converts a text of each engine family (1 MB by default, or the megabytes
// given: 100 MB no longer stay in the caches) to and from UTF-8, through the
// converter engine and through glibc's iconv, in alternating rounds, and
// prints the median speeds, their spread and the ratio of the times
// (engine / iconv; below 1 the engine is cheaper). The outputs of the two are
// compared too, so that the figures are about the same work. With code set
// names after the size only those are measured.
//   iconv_bench [MEGABYTES [CODESET...]]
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

size_t kTextSize = 1 << 20;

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

// Converts a whole buffer with iconv into out, whose size is kept (so that
// no call pays for filling it); *length receives the bytes written. Returns
// false when it does not convert.
bool peer_convert(iconv_t cd, const std::string &in, std::string &out, size_t *length)
{
    if (out.size() < 4 * in.size() + 16)
        out.resize(4 * in.size() + 16);
    char *ip = const_cast<char *>(in.data());
    size_t il = in.size();
    char *op = out.data();
    size_t ol = out.size();
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &ip, &il, &op, &ol) == static_cast<size_t>(-1))
        return false;
    iconv(cd, nullptr, nullptr, &op, &ol);
    *length = out.size() - ol;
    return true;
}

bool peer_convert(iconv_t cd, const std::string &in, std::string &out)
{
    size_t length = 0;
    if (!peer_convert(cd, in, out, &length))
        return false;
    out.resize(length);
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

struct Timing {
    double median = 0, low = 0, high = 0; // seconds per run
};

// Runs a and b in alternating rounds (each at least 50 ms, at least once)
// and gives each one's median time per run and the spread of its rounds.
template <class A, class B>
std::pair<Timing, Timing> alternate(A &&a, B &&b)
{
    using clock = std::chrono::steady_clock;
    auto time = [](auto &&run) {
        int runs = 0;
        auto start = clock::now();
        double elapsed;
        do {
            run();
            runs++;
            elapsed = std::chrono::duration<double>(clock::now() - start).count();
        } while (elapsed < 0.05);
        return elapsed / runs;
    };
    std::vector<double> ta, tb;
    for (int round = 0; round < 7; round++) {
        if (round % 2 == 0) {
            ta.push_back(time(a));
            tb.push_back(time(b));
        } else {
            tb.push_back(time(b));
            ta.push_back(time(a));
        }
    }
    auto summary = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return Timing{v[v.size() / 2], v.front(), v.back()};
    };
    return {summary(ta), summary(tb)};
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1)
        kTextSize = static_cast<size_t>(std::atof(argv[1]) * (1 << 20));
    auto wanted = [&](const char *name) {
        if (argc <= 2)
            return true;
        for (int i = 2; i < argc; i++)
            if (std::strcmp(argv[i], name) == 0)
                return true;
        return false;
    };
    if (!std::getenv("TISDIR"))
        setenv("TISDIR", QUV_TISDIR, 1);
    const Case cases[] = {
        {"ISO88591", "ISO-8859-1", "1 (ASCII single byte)", {{0xC0, 0xFF}}, 90},
        {"SJIS", "SJIS", "2 (ASCII double byte)", {{0x3041, 0x30F6}, {0x4E00, 0x9FA0}, {0xFF61, 0xFF9F}}, 25},
        {"EUCJP", "EUC-JP", "3 (ASCII multi-byte)", {{0x3041, 0x30F6}, {0x4E00, 0x9FA0}, {0xFF61, 0xFF9F}}, 25},
        {"GB18030", "GB18030", "10 (two and four bytes)", {{0x4E00, 0x9FA0}, {0x0400, 0x04FF}, {0x1200, 0x137F}}, 25},
        {"930", "IBM930", "4 (EBCDIC mixed)", {{0x3041, 0x30F6}, {0x4E00, 0x9FA0}, {0xFF61, 0xFF9F}}, 25},
    };
    std::printf("%-9s %-24s %-10s %18s %18s %7s\n", "code set", "family", "direction", "engine MB/s", "iconv MB/s",
                "ratio");
    int failures = 0;
    for (const Case &c : cases) {
        if (!wanted(c.engine_name))
            continue;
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
            size_t peer_length = 0;
            auto peer = [&] { peer_convert(d.peer, d.source, peer_out, &peer_length); };
            auto [engine_time, peer_time] = alternate(engine, peer);
            bool same = written >= 0 && static_cast<size_t>(written) == peer_length &&
                        std::memcmp(engine_out.data(), peer_out.data(), peer_length) == 0;
            double megabytes = static_cast<double>(native.size()) / 1e6;
            std::printf("%-9s %-24s %-10s %6.0f [%4.0f-%4.0f] %6.0f [%4.0f-%4.0f] %6.2f%s\n", c.engine_name, c.family,
                        d.name, megabytes / engine_time.median, megabytes / engine_time.high,
                        megabytes / engine_time.low, megabytes / peer_time.median, megabytes / peer_time.high,
                        megabytes / peer_time.low, engine_time.median / peer_time.median,
                        same ? "" : "  (outputs differ)");
            // For bench/run: times in milliseconds per run.
            std::printf("@ codeset=%s direction=%s size_mb=%.0f ours_ms=%.3f ours_low=%.3f ours_high=%.3f "
                        "peer_ms=%.3f peer_low=%.3f peer_high=%.3f same=%d\n",
                        c.engine_name, d.towards_utf8 ? "to-utf8" : "from-utf8", megabytes, engine_time.median * 1e3,
                        engine_time.low * 1e3, engine_time.high * 1e3, peer_time.median * 1e3, peer_time.low * 1e3,
                        peer_time.high * 1e3, same ? 1 : 0);
            if (!same)
                failures++;
        }
        ucv_close(codeset);
        iconv_close(to_native);
        iconv_close(to_utf8);
    }
    std::printf("speeds count bytes of the code set side (about %zu per text): median [slowest-fastest] of 7 "
                "alternating rounds; ratio: engine time / iconv time\n",
                kTextSize);
    return failures ? 1 : 0;
}
