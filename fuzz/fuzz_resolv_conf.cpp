// Reads arbitrary bytes as a resolver file, wanting name servers, domains,
// or both. No entry may be empty or hold a line end.
#include <libldap/discovery.h>

#include <cstddef>
#include <cstdint>

namespace {

void check_entries(const std::vector<std::string> &entries, bool allow_empty)
{
    for (const std::string &entry : entries) {
        if ((!allow_empty && entry.empty()) || entry.find('\n') != std::string::npos)
            __builtin_trap();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quv::discovery;
    for (int want = 1; want <= 3; want++) {
        ResolverFileContents contents;
        parse_resolv_conf(std::span<const unsigned char>(data, size), (want & 1) != 0, (want & 2) != 0, &contents);
        if ((want & 1) == 0 && !contents.name_servers.empty())
            __builtin_trap();
        if ((want & 2) == 0 && (contents.domains_given || !contents.domains.empty()))
            __builtin_trap();
        check_entries(contents.name_servers, false);
        check_entries(contents.domains, true);
    }
    return 0;
}
