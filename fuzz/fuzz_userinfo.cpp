// Reads arbitrary bytes as a user information file. A file that reads must
// write back to the same bytes less the records without items, and read
// again to the same records; each protected value is unscrambled with a key
// taken from the input, giving either the value or a decoy, never a crash.
#include <libldap/userinfo.h>

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quv::userinfo;
    std::vector<UserRecord> records;
    if (parse_user_file(std::span<const unsigned char>(data, size), &records) != 0) {
        if (!records.empty())
            __builtin_trap();
        return 0;
    }
    std::vector<unsigned char> rendered = render_user_file(records);
    if (rendered.size() > size)
        __builtin_trap();
    std::vector<UserRecord> again;
    if (parse_user_file(rendered, &again) != 0 || render_user_file(again) != rendered)
        __builtin_trap();
    std::string key(reinterpret_cast<const char *>(data), size < 8 ? size : 8);
    for (const UserRecord &record : records) {
        if (!record.items[1])
            continue;
        SecretBytes value;
        unscramble(key, record.items[1]->span(), &value);
        if (value.size() > record.items[1]->size() && value.size() > 16)
            __builtin_trap();
    }
    return 0;
}
