// Reads arbitrary bytes as a server cache file. A file that reads must give
// complete records (service, domain and host set), and the records go
// through the lookup's suffix test and ordering; a file that does not read
// must leave no records behind.
#include <libldap/discovery.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quv::discovery;
    ServerVector records;
    int rc = parse_server_cache(std::span<const unsigned char>(data, size), 1000000, &records);
    if (rc != 0) {
        if (!records.empty())
            __builtin_trap();
        return 0;
    }
    for (const ServerPtr &record : records) {
        if (record->service == nullptr || record->domain == nullptr || record->host == nullptr)
            __builtin_trap();
        (void)suffix_fits("o=example, c=us", record->suffix);
        (void)suffix_fits(record->suffix, record->domain);
    }
    sort_by_priority(records);
    order_by_weight(records);
    LDAPServerInfo *list = link_servers(records);
    ldap_server_free_list(list);
    return 0;
}
