// Fuzzes the loading of converter tables: arbitrary file contents, opened from
// memory and from a file (which takes the link path when the contents are not
// a table), then converted through in every direction.
#include <libiconv/ucv.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// The file each input is written to, in a directory of its own that goes when
// the program ends.
struct ScratchFile {
    std::string directory;
    std::string path;
    ~ScratchFile()
    {
        if (!path.empty()) {
            unlink(path.c_str());
            rmdir(directory.c_str());
        }
    }
} scratch;

void exercise(UcvCodeset *codeset, const uint8_t *data, size_t size)
{
    static const char sample[] = "Az\x7f\u00e9\u0100\u03b1\u05d0\u0627\u20ac\u3000\u4e2d\u65e5\uac00\uff71\U0001F600";
    char out[512];
    int written = ucv_from_utf8(codeset, sample, -1, out, sizeof out);
    char back[2048];
    ucv_to_utf8(codeset, out, written, back, sizeof back);

    // The table's own bytes as text of the code set, in every direction.
    int length = static_cast<int>(size < 4096 ? size : 4096);
    std::vector<char> wide(3 * static_cast<size_t>(length) + 1);
    ucv_to_utf8(codeset, reinterpret_cast<const char *>(data), length, wide.data(), static_cast<int>(wide.size()));
    ucv_from_utf8(codeset, reinterpret_cast<const char *>(data), length, wide.data(), static_cast<int>(wide.size()));
    std::vector<UcvChar> units(static_cast<size_t>(length) + 1);
    ucv_to_ucs2(codeset, reinterpret_cast<const char *>(data), length, units.data(), length + 1);
    std::vector<UcvChar> source(static_cast<size_t>(length) / 2);
    if (!source.empty())
        std::memcpy(source.data(), data, source.size() * sizeof(UcvChar));
    ucv_from_ucs2(codeset, source.data(), static_cast<int>(source.size()), wide.data(), static_cast<int>(wide.size()));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (scratch.path.empty()) {
        char pattern[] = "/tmp/fuzz-ucv-table-XXXXXX";
        if (!mkdtemp(pattern))
            return 0;
        scratch.directory = pattern;
        scratch.path = scratch.directory + "/T";
    }
    if (UcvCodeset *codeset = ucv_open_buffer(data, size)) {
        exercise(codeset, data, size);
        ucv_close(codeset);
    }
    if (FILE *file = std::fopen(scratch.path.c_str(), "wb")) {
        if (size)
            std::fwrite(data, 1, size, file);
        std::fclose(file);
        if (UcvCodeset *codeset = ucv_open(scratch.path.c_str())) {
            exercise(codeset, data, size);
            ucv_close(codeset);
        }
    }
    return 0;
}
