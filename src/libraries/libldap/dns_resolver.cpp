// The resolver configuration of a search: the domains to search and the name
// servers to ask, when the request gave none. Domains come from LOCALDOMAIN,
// then from the "domain" and "search" lines of the resolver file, then from
// the local host name; name servers from its "nameserver" lines.
#include "discovery.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include <unistd.h>

namespace quv::discovery {

namespace {

constexpr const char *system_resolver_file = "/etc/resolv.conf";
constexpr uint16_t dns_port = 53;

// The lock guards both fields. The setters and getters below take it for each access, so one
// thread may change a value while another reads it.
struct ResolverSettings {
    std::mutex lock;
    std::string file = system_resolver_file;
    uint16_t port = dns_port;
};

// The single instance is built on the first call, and C++ runs that construction once even when
// threads race. A caller that runs during static initialization therefore also finds it ready.
ResolverSettings &settings()
{
    static ResolverSettings resolver;
    return resolver;
}

// resolv.conf lines are read as fgets into a buffer of this size reads them.
constexpr size_t resolver_line_capacity = 256;

// The rest of a line after its keyword, without the blanks that follow the
// keyword and without the line end (and white space before it).
std::string_view rest_of_line(std::string_view chunk, size_t keyword_length)
{
    // Callers match the keyword first, so keyword_length never exceeds the chunk size; substr
    // would throw beyond that. The line "domain  example.com \n" with length 6 gives
    // "example.com", which is a view into the chunk, not a copy.
    std::string_view rest = chunk.substr(keyword_length);
    while (!rest.empty() && is_blank(rest.front()))
        rest.remove_prefix(1);
    while (!rest.empty() && (rest.back() == '\n' || rest.back() == '\r' || is_blank(rest.back())))
        rest.remove_suffix(1);
    return rest;
}

std::vector<std::string> split_words(std::string_view text)
{
    std::vector<std::string> words;
    // Each word is copied into a string of its own, so the result does not depend on the file
    // buffer that text points into.
    for (std::string_view word : split_blank_words(text))
        words.emplace_back(word);
    return words;
}

} // namespace

void set_resolver_file_for_testing(const char *path)
{
    std::lock_guard<std::mutex> guard(settings().lock);
    settings().file = path != nullptr ? path : system_resolver_file;
}

void set_name_server_port_for_testing(uint16_t port)
{
    std::lock_guard<std::mutex> guard(settings().lock);
    settings().port = port != 0 ? port : dns_port;
}

std::string resolver_file()
{
    std::lock_guard<std::mutex> guard(settings().lock);
    // The string is copied while the guard is still held; returning a reference would let the
    // caller read it during a change.
    return settings().file;
}

uint16_t name_server_port()
{
    std::lock_guard<std::mutex> guard(settings().lock);
    return settings().port;
}

void parse_resolv_conf(std::span<const unsigned char> bytes, bool want_name_servers, bool want_domains,
                       ResolverFileContents *contents)
{
    ByteReader reader(bytes);
    std::string_view chunk;
    while (next_text_chunk(reader, resolver_line_capacity, &chunk)) {
        // Text from the first NUL byte on is dropped. Without a NUL, find returns npos and min
        // keeps the full chunk size.
        chunk = chunk.substr(0, std::min(chunk.size(), chunk.find('\0')));
        if (want_name_servers && chunk.starts_with("nameserver")) {
            std::string_view server = rest_of_line(chunk, 10);
            if (!server.empty())
                contents->name_servers.emplace_back(server);
        } else if (want_domains && chunk.starts_with("domain")) {
            // This replaces the list instead of adding to it, as the "search" branch does too, so
            // the last such line in the file wins. Name servers, by contrast, accumulate in file
            // order.
            contents->domains.assign(1, std::string(rest_of_line(chunk, 6)));
            contents->domains_given = true;
        } else if (want_domains && chunk.starts_with("search")) {
            contents->domains = split_words(rest_of_line(chunk, 6));
            contents->domains_given = true;
        }
    }
}

// Fills in only what the context lacks. want_domains turns false as soon as one source has
// supplied the domains, which keeps the later sources from overwriting them.
int ldapdns_resolver_config(DNSQueryContext &context)
{
    bool want_domains = !context.have_domains;
    bool want_name_servers = !context.have_name_servers && context.lookup_mode != LDAP_LOCATE_CACHE_ONLY;

    if (want_domains) {
        char *local_domain = ldap_getenv("LOCALDOMAIN");
        if (local_domain != nullptr) {
            context.domains.assign(1, local_domain);
            context.have_domains = true;
            want_domains = false;
            std::free(local_domain);
        }
    }

    if (want_domains || want_name_servers) {
        std::string path = resolver_file();
        std::vector<unsigned char> bytes;
        int error = read_whole_file(path.c_str(), &bytes);
        // An unreadable file is fatal only when name servers are needed, since they have no other
        // source here. Domains can still come from the host name below.
        if (error != 0) {
            if (want_name_servers) {
                LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Can't open %s: rc = %d\n", path.c_str(), error);
                return LDAP_DNS_RESOLVE_ERROR;
            }
        } else {
            ResolverFileContents contents;
            parse_resolv_conf(bytes, want_name_servers, want_domains, &contents);
            if (want_name_servers) {
                // This return comes before the domains of the file are stored, so a file without
                // name servers contributes nothing to the context.
                if (contents.name_servers.empty())
                    return LDAP_DNS_RESOLVE_ERROR;
                context.name_servers = std::move(contents.name_servers);
                context.have_name_servers = true;
            }
            if (want_domains && !contents.domains.empty()) {
                context.domains = std::move(contents.domains);
                context.have_domains = true;
                want_domains = false;
            }
        }
    }

    if (want_domains) {
        // One byte is held back from gethostname, so the zeroed buffer stays terminated even if
        // the name is cut off.
        char host[257] = {};
        if (gethostname(host, sizeof(host) - 1) != 0)
            return LDAP_DNS_RESOLVE_ERROR;
        const char *dot = std::strchr(host, '.');
        // The domain is what follows the first dot: "ldap1.example.com" gives "example.com", while
        // "ldap1" and "ldap1." both fail.
        if (dot == nullptr || dot[1] == '\0')
            return LDAP_DNS_RESOLVE_ERROR;
        context.domains.assign(1, dot + 1);
        context.have_domains = true;
    }
    return LDAP_SUCCESS;
}

} // namespace quv::discovery
