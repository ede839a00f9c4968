// Fuzzes the stash file reader of the TLS toolkit with arbitrary file
// contents, under mode 0600 and under a mode that others may read. The input
// also serves as a password: written to a stash file and read back, it must
// come back unchanged (or be refused by the writer as empty or too long, or
// by the reader when it holds a zero byte, which no C password can).
#include "keystore.h"
#include "tav_ssl.h"

#include "scratch_file.h"

#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace tavssl;
    for (mode_t mode : {mode_t{0600}, mode_t{0644}}) {
        std::string path = write_scratch_file("input.sth", data, size, mode);
        SecretText password;
        int rc = readStashFile(path, password);
        if (rc == TAV_OK && (mode != 0600 || password.empty() || password.size() > kMaxPasswordBytes))
            __builtin_trap();
        if (rc != TAV_OK && !password.empty())
            __builtin_trap();
    }

    std::string_view text(reinterpret_cast<const char *>(data), size);
    std::string copy = scratch_directory() + "/copy.sth";
    SecretText written(text);
    int rc = writeStashFile(copy, written);
    if (size == 0 || size > kMaxPasswordBytes) {
        if (rc == TAV_OK)
            __builtin_trap();
        return 0;
    }
    if (rc != TAV_OK)
        __builtin_trap();
    SecretText back;
    rc = readStashFile(copy, back);
    bool has_zero = std::memchr(data, 0, size) != nullptr;
    if (has_zero ? rc == TAV_OK : (rc != TAV_OK || back.view() != text))
        __builtin_trap();
    return 0;
}
