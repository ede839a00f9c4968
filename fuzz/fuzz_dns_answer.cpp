// Feeds arbitrary bytes as the answer to a query: the header checks, the
// records that become servers (SRV, TXT server lines, CNAME) and the host
// information of each server found, read from the same bytes. The answer's
// id is made to match the query half of the time, so that both the skip of
// a wrong packet and the readers behind it are reached. Nothing may read
// outside the answer, loop on compression pointers or leak.
#include <libldap/discovery.h>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    using namespace quv::discovery;
    DNSQueryContext context;
    context.next_id = 0x4242;
    context.cur_domain = "example.com";
    context.service = "_ldap";
    context.dns_transport = size % 3;
    if (build_query(context, "_ldap._tcp.example.com", DNS_TYPE_ANY) != 0)
        __builtin_trap();
    context.msg.assign(data, data + size);
    if (size >= 2 && (data[size - 1] & 1) != 0)
        context.next_id = static_cast<uint16_t>(((data[0] << 8) | data[1]) + 1);
    if (check_answer(context, (size & 4) != 0) != 0)
        return 0;
    if (collect_candidates(context) != 0)
        return 0;
    for (ServerPtr &server : context.candidates) {
        if (server->host == nullptr)
            __builtin_trap();
        if (apply_host_information(context, *server) != 0)
            break;
        (void)suffix_fits("o=example", server->suffix);
    }
    order_by_weight(context.candidates);
    LDAPServerInfo *list = link_servers(context.candidates);
    ldap_server_free_list(list);
    return 0;
}
