// Server location: ldap_server_locate runs the search over the cache file
// and DNS, keeps the servers whose suffix fits the wanted DN and orders them
// by priority and, within one priority, by weighted random choice. The list
// it returns is freed with ldap_server_free_list.
#include "discovery.h"
#include "text.h"

#include "libdebug/trace.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include <strings.h>

namespace quv::discovery {

// ---- Records ---------------------------------------------------------------

void free_server(LDAPServerInfo *server)
{
    if (server == nullptr)
        return;
    std::free(server->host);
    std::free(server->suffix);
    std::free(server->service);
    std::free(server->domain);
    std::free(server->vendor);
    std::free(server->info);
    std::free(server);
}

ServerPtr new_server()
{
    return ServerPtr(static_cast<LDAPServerInfo *>(std::calloc(1, sizeof(LDAPServerInfo))));
}

bool set_text(char **field, std::string_view text)
{
    char *copy = copy_string(text);
    if (copy == nullptr)
        return false;
    std::free(*field);
    *field = copy;
    return true;
}

namespace {

bool copy_text(char **field, const char *text)
{
    return text == nullptr || set_text(field, text);
}

} // namespace

ServerPtr copy_server(const LDAPServerInfo &server)
{
    ServerPtr copy = new_server();
    if (copy == nullptr)
        return nullptr;
    copy->port = server.port;
    copy->replica = server.replica;
    copy->sec_flag = server.sec_flag;
    copy->priority = server.priority;
    copy->weight = server.weight;
    if (!copy_text(&copy->host, server.host) || !copy_text(&copy->suffix, server.suffix) ||
        !copy_text(&copy->service, server.service) || !copy_text(&copy->domain, server.domain) ||
        !copy_text(&copy->vendor, server.vendor) || !copy_text(&copy->info, server.info))
        return nullptr;
    return copy;
}

LDAPServerInfo *link_servers(ServerVector &servers)
{
    LDAPServerInfo *head = nullptr;
    LDAPServerInfo *tail = nullptr;
    for (ServerPtr &server : servers) {
        LDAPServerInfo *record = server.release();
        record->prev = tail;
        record->next = nullptr;
        if (tail != nullptr)
            tail->next = record;
        else
            head = record;
        tail = record;
    }
    servers.clear();
    return head;
}

// ---- Ordering --------------------------------------------------------------

void sort_by_priority(ServerVector &servers)
{
    std::stable_sort(servers.begin(), servers.end(),
                     [](const ServerPtr &a, const ServerPtr &b) { return a->priority < b->priority; });
}

namespace {

// The generator of the weighted choice. It is seeded once from the clock
// (or by a test); the lock makes its state safe to share between searches
// running in several threads.
struct LoadBalancer {
    std::mutex lock;
    bool seeded = false;
    unsigned int state = 0;
};

LoadBalancer &load_balancer()
{
    static LoadBalancer balancer;
    return balancer;
}

// A Fenwick tree over the weights of one run, so that each draw finds its
// record in logarithmic time and a long run is ordered without a quadratic
// walk. The draw selects the first record of non-zero weight whose running
// sum of weights reaches the target.
class WeightTree {
public:
    explicit WeightTree(const std::vector<uint64_t> &weights) : tree_(weights.size() + 1, 0)
    {
        for (size_t i = 0; i < weights.size(); i++)
            add(i, weights[i]);
        top_ = 1;
        while (top_ * 2 <= weights.size())
            top_ *= 2;
    }

    void add(size_t index, int64_t delta)
    {
        for (size_t i = index + 1; i < tree_.size(); i += i & (~i + 1))
            tree_[i] = static_cast<uint64_t>(static_cast<int64_t>(tree_[i]) + delta);
    }

    // The first index whose running sum is at least target (target >= 1 and
    // at most the total).
    size_t find(uint64_t target) const
    {
        size_t position = 0;
        for (size_t step = top_; step > 0; step /= 2) {
            size_t next = position + step;
            if (next < tree_.size() && tree_[next] < target) {
                position = next;
                target -= tree_[next];
            }
        }
        return position;
    }

private:
    std::vector<uint64_t> tree_;
    size_t top_ = 1;
};

// Orders one run of equal priority [first, last) into out.
//
// Each draw takes r in [0, 1) and chooses the first record of non-zero
// weight for which r * W is not greater than the running sum of the weights,
// W being the total weight of the records not yet chosen. The chosen record
// is moved to the output and W decreases by its weight; the records of
// weight 0 follow in their order. The total is kept in 64 bits, so that
// large weights cannot wrap it.
void order_run(ServerVector::iterator first, ServerVector::iterator last, ServerVector &out)
{
    size_t count = static_cast<size_t>(last - first);
    std::vector<uint64_t> weights(count);
    uint64_t total = 0;
    for (size_t i = 0; i < count; i++) {
        weights[i] = first[i]->weight;
        total += weights[i];
    }
    if (count < 2 || total == 0) {
        for (auto it = first; it != last; ++it)
            out.push_back(std::move(*it));
        return;
    }

    LoadBalancer &balancer = load_balancer();
    std::lock_guard<std::mutex> guard(balancer.lock);
    if (!balancer.seeded) {
        balancer.state = static_cast<unsigned int>(std::time(nullptr));
        balancer.seeded = true;
    }
    WeightTree tree(weights);
    std::vector<bool> chosen(count, false);
    while (total > 0) {
        double r = static_cast<double>(rand_r(&balancer.state)) / 2147483648.0;
        double scaled = r * static_cast<double>(total);
        uint64_t target = scaled <= 1.0 ? 1 : static_cast<uint64_t>(scaled);
        if (static_cast<double>(target) < scaled)
            target++;
        if (target > total)
            target = total;
        size_t index = tree.find(target);
        LDAPServerInfo &server = *first[index];
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: loadBalance select: %d %f %d/%d %s\n", server.priority, r,
                   server.weight, static_cast<int>(total), server.host != nullptr ? server.host : "NULL");
        total -= weights[index];
        tree.add(index, -static_cast<int64_t>(weights[index]));
        chosen[index] = true;
        out.push_back(std::move(first[index]));
    }
    for (size_t i = 0; i < count; i++)
        if (!chosen[i])
            out.push_back(std::move(first[i]));
}

} // namespace

void seed_load_balancing(unsigned int seed)
{
    LoadBalancer &balancer = load_balancer();
    std::lock_guard<std::mutex> guard(balancer.lock);
    balancer.state = seed;
    balancer.seeded = true;
}

void order_by_weight(ServerVector &servers)
{
    if (servers.size() < 2)
        return;
    ServerVector ordered;
    ordered.reserve(servers.size());
    auto first = servers.begin();
    while (first != servers.end()) {
        auto last = first;
        while (last != servers.end() && (*last)->priority == (*first)->priority)
            ++last;
        order_run(first, last, ordered);
        first = last;
    }
    servers = std::move(ordered);
}

// ---- The suffix test -------------------------------------------------------

namespace {

bool is_dn_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::string_view trim_dn_blanks(std::string_view text)
{
    while (!text.empty() && is_dn_blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && is_dn_blank(text.back()))
        text.remove_suffix(1);
    return text;
}

// Takes the last ','-separated component off text; false when none is left.
bool take_last_component(std::string_view *text, bool *exhausted, std::string_view *component)
{
    if (*exhausted)
        return false;
    size_t comma = text->rfind(',');
    if (comma == std::string_view::npos) {
        *component = trim_dn_blanks(*text);
        *exhausted = true;
    } else {
        *component = trim_dn_blanks(text->substr(comma + 1));
        *text = text->substr(0, comma);
    }
    return true;
}

} // namespace

// No DN fits every server; otherwise a server without a suffix never fits,
// and a DN that is empty or only blanks fits every server with one. Else the
// components are compared from the right end: the DN fits when each of its
// components equals, ignoring case and the blanks around it, the
// corresponding component of the suffix, so that the DN is the suffix or
// lies above it. A component of one character or less never matches.
bool suffix_fits(const char *dn, const char *suffix)
{
    if (dn == nullptr)
        return true;
    if (suffix == nullptr)
        return false;
    std::string_view wanted = dn;
    if (trim_dn_blanks(wanted).empty())
        return true;
    std::string_view held = suffix;
    bool wanted_done = false;
    bool held_done = false;
    std::string_view wanted_component;
    while (take_last_component(&wanted, &wanted_done, &wanted_component)) {
        std::string_view held_component;
        if (!take_last_component(&held, &held_done, &held_component))
            return false;
        if (wanted_component.size() <= 1 || wanted_component.size() != held_component.size() ||
            strncasecmp(wanted_component.data(), held_component.data(), wanted_component.size()) != 0)
            return false;
    }
    return true;
}

} // namespace quv::discovery

// ---- ldap_server_locate ------------------------------------------------------

namespace {

using namespace quv::discovery;

const char *or_null(const char *text)
{
    return text != nullptr ? text : "NULL";
}

std::string join_list(char **list)
{
    if (list == nullptr)
        return "NULL";
    std::string joined;
    for (char **entry = list; *entry != nullptr; entry++) {
        if (entry != list)
            joined += ", ";
        joined += *entry;
    }
    return joined;
}

void trace_request(const LDAPServerQuery &query)
{
    if (!quv::trace_enabled())
        return;
    std::string name_servers = join_list(query.name_servers);
    std::string domains = join_list(query.domains);
    ldap_debug_print(LDAP_TRC_GENERAL, "ldap_server_locate({%d, %s, x, %s, %s, %s, %s, %s, %d, %d, %s, x}, x)\n",
                     query.lookup_mode, or_null(query.cache_file), or_null(query.service_key),
                     or_null(query.protocol), or_null(query.enetwork_domain), name_servers.c_str(),
                     domains.c_str(), query.dns_transport, query.timeout, or_null(query.dn));
}

void copy_list(char **list, std::vector<std::string> *out, bool *given)
{
    if (list == nullptr)
        return;
    for (char **entry = list; *entry != nullptr; entry++)
        out->emplace_back(*entry);
    *given = true;
}

// One name form: a service key and a protocol.
struct NameForm {
    std::string key;
    std::string protocol;
};

std::vector<NameForm> name_forms(const LDAPServerQuery &query)
{
    if (query.service_key == nullptr && query.protocol == nullptr)
        return {{"ldap", "tcp"}, {"_ldap", "_tcp"}};
    if (query.service_key == nullptr)
        return {{"ldap", query.protocol}, {"_ldap", query.protocol}};
    if (query.protocol == nullptr)
        return {{query.service_key, "tcp"}, {query.service_key, "_tcp"}};
    return {{query.service_key, query.protocol}};
}

// The user's stored default enetwork domain, or nothing.
std::optional<std::string> stored_enetwork_domain()
{
    char *text = nullptr;
    std::optional<std::string> domain;
    if (ldap_userinfo_get_enetwork(&text, nullptr) == LDAP_SUCCESS && text != nullptr)
        domain = text;
    std::free(text);
    return domain;
}

int locate(LDAPServerQuery *request, LDAPServerInfo **server_info_listpp)
{
    LDAPServerQuery defaults{};
    defaults.timeout = 10;
    if (request == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_server_locate(NULL, x)\n");
    } else {
        trace_request(*request);
    }
    const LDAPServerQuery &query = request != nullptr ? *request : defaults;

    DNSQueryContext context;
    init_query_context(context);
    context.dns_transport = query.dns_transport;
    context.timeout = query.timeout;
    context.lookup_mode = query.lookup_mode;
    copy_list(query.name_servers, &context.name_servers, &context.have_name_servers);
    copy_list(query.domains, &context.domains, &context.have_domains);
    if (query.dn != nullptr)
        context.dn = query.dn;

    if (query.lookup_mode != LDAP_LOCATE_DNS_ONLY) {
        int rc = read_server_cache(query.cache_file, &context.file_servers);
        if (rc == LDAP_NO_MEMORY)
            return rc;
        if (query.lookup_mode == LDAP_LOCATE_CACHE_ONLY && context.file_servers.empty()) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: no LDAP servers found in configuration file\n");
            return rc != 0 ? rc : LDAP_DNS_NO_SERVERS;
        }
    }

    bool cache_only = query.lookup_mode == LDAP_LOCATE_CACHE_ONLY;
    if (!context.have_domains || (!context.have_name_servers && !cache_only)) {
        int rc = ldapdns_resolver_config(context);
        if (rc != 0) {
            LDAP_TRACE(LDAP_TRC_ERROR,
                       "ldapdns: could not resolve system domain name(s) or name server list\n");
            return rc;
        }
    }
    if (cache_only) {
        context.name_servers.assign(1, "dummyServer");
        context.have_name_servers = true;
    }

    std::optional<std::string> enetwork;
    bool enetwork_is_default = false;
    if (query.enetwork_domain != nullptr) {
        enetwork = query.enetwork_domain;
    } else {
        enetwork = stored_enetwork_domain();
        enetwork_is_default = enetwork.has_value();
    }

    int rc = LDAP_DNS_NO_SERVERS;
    for (const NameForm &form : name_forms(query)) {
        context.protocol = form.protocol;
        bool decorated = enetwork.has_value() && !enetwork->empty();
        context.service = decorated ? form.key + "." + *enetwork : form.key;
        rc = ldapdns_search_names(context, query.lookup_mode);
        if (rc != 0 && decorated && enetwork_is_default) {
            context.service = form.key;
            rc = ldapdns_search_names(context, query.lookup_mode);
        }
        if (rc == 0)
            break;
    }
    close_name_server(context);

    if (rc == -1)
        rc = 0;
    if (rc != 0)
        return rc;
    *server_info_listpp = link_servers(context.results);
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_server_locate: *server_info_listpp = %p\n",
               static_cast<void *>(*server_info_listpp));
    if (*server_info_listpp == nullptr)
        return LDAP_DNS_NO_SERVERS;
    return context.truncated != 0 ? LDAP_DNS_TRUNCATED : LDAP_SUCCESS;
}

void print_text(const char *text)
{
    std::printf(" \"%s\"", or_null(text));
}

} // namespace

extern "C" {

int ldap_server_locate(LDAPServerQuery *query, LDAPServerInfo **server_info_listpp)
{
    if (server_info_listpp == nullptr)
        return LDAP_PARAM_ERROR;
    *server_info_listpp = nullptr;
    try {
        return locate(query, server_info_listpp);
    } catch (const std::bad_alloc &) {
        return LDAP_NO_MEMORY;
    } catch (...) {
        return LDAP_LOCAL_ERROR;
    }
}

int ldap_server_free_list(LDAPServerInfo *list)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_server_free_list(%p)\n", static_cast<void *>(list));
    while (list != nullptr) {
        LDAPServerInfo *next = list->next;
        free_server(list);
        list = next;
    }
    return LDAP_SUCCESS;
}

void ldap_server_print_list(LDAPServerInfo *list)
{
    for (LDAPServerInfo *server = list; server != nullptr; server = server->next) {
        std::printf("\t%d %d %d %s %d %d", server->priority, server->weight, server->port, or_null(server->host),
                    server->sec_flag, server->replica);
        print_text(server->suffix);
        print_text(server->vendor);
        print_text(server->info);
        std::printf("\n");
    }
    std::fflush(stdout);
}

} // extern "C"
