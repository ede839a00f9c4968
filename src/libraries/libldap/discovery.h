// What the server discovery files share: the bounded reader every parser of
// outside bytes uses, the owned server records and their ordering, the cache
// file reader, the query context of one search and the DNS steps that work on
// it. Nothing here is exported from the shared library.
//
// The modules:
//   dns_resolver.cpp  domains and name servers (LOCALDOMAIN, resolv.conf, host name)
//   dns_message.cpp   query messages, answer headers, names, SRV/TXT/CNAME records,
//                     host information
//   dns_query.cpp     sockets, send and receive, one DNS search, the search loop
//   serverlist.cpp    ldap_server_locate, ordering, the suffix test, list functions
//   servercache.cpp   the cache file: reading, lookups, ldap_server_cache_save
#ifndef QUV_LIBLDAP_DISCOVERY_H
#define QUV_LIBLDAP_DISCOVERY_H

#include <ldap.h>

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quv::discovery {

// ---- The bounded reader ---------------------------------------------------

// A read position inside a byte buffer that it does not own. Every read goes
// through get_bytes, which refuses to move past the end, so that no reader
// built on it can overrun the buffer. Offsets are counted from the start of
// the buffer, which DNS compression pointers need (seek).
class ByteReader {
public:
    ByteReader() = default;
    ByteReader(const unsigned char *data, size_t size) : data_(data), size_(data != nullptr ? size : 0) {}
    explicit ByteReader(std::span<const unsigned char> bytes) : ByteReader(bytes.data(), bytes.size()) {}

    size_t size() const { return size_; }
    size_t offset() const { return offset_; }
    size_t remaining() const { return size_ - offset_; }
    bool at_end() const { return offset_ == size_; }

    // Hands out the next n bytes and moves past them, or fails without
    // moving when fewer than n are left.
    bool get_bytes(size_t n, const unsigned char **out)
    {
        if (n > remaining())
            return false;
        *out = data_ + offset_;
        offset_ += n;
        return true;
    }

    bool skip(size_t n)
    {
        const unsigned char *ignored;
        return get_bytes(n, &ignored);
    }

    bool get_u8(uint8_t *out)
    {
        const unsigned char *p;
        if (!get_bytes(1, &p))
            return false;
        *out = p[0];
        return true;
    }

    // Big-endian numbers of 2, 4 and 8 bytes.
    bool get_u16(uint16_t *out)
    {
        uint64_t value;
        if (!get_big_endian(2, &value))
            return false;
        *out = static_cast<uint16_t>(value);
        return true;
    }

    bool get_u32(uint32_t *out)
    {
        uint64_t value;
        if (!get_big_endian(4, &value))
            return false;
        *out = static_cast<uint32_t>(value);
        return true;
    }

    bool get_u64(uint64_t *out) { return get_big_endian(8, out); }

    // Moves to an absolute offset; an offset past the end is refused.
    bool seek(size_t offset)
    {
        if (offset > size_)
            return false;
        offset_ = offset;
        return true;
    }

private:
    bool get_big_endian(size_t n, uint64_t *out)
    {
        const unsigned char *p;
        if (!get_bytes(n, &p))
            return false;
        uint64_t value = 0;
        for (size_t i = 0; i < n; i++)
            value = (value << 8) | p[i];
        *out = value;
        return true;
    }

    const unsigned char *data_ = nullptr;
    size_t size_ = 0;
    size_t offset_ = 0;
};

// Hands out the next piece of a text as fgets into a buffer of capacity
// bytes would read it: up to and including the next line feed, or
// capacity - 1 bytes, or what is left; false at the end of the text.
bool next_text_chunk(ByteReader &reader, size_t capacity, std::string_view *chunk);

// True for the blanks that separate words in the text files read here.
inline bool is_blank(char c)
{
    return c == ' ' || c == '\t';
}

// True for a control character (including NUL and DEL), which no host name,
// service or domain holds and no line of the text files here may carry.
inline bool is_control(char c)
{
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
}

// True when text can be a name: not empty, without control characters and
// without blanks. Names from DNS answers and the words of the server cache
// file must be.
inline bool is_name_text(std::string_view text)
{
    if (text.empty())
        return false;
    for (char c : text)
        if (is_control(c) || c == ' ')
            return false;
    return true;
}

// The words of text, separated by blanks; views into text.
std::vector<std::string_view> split_blank_words(std::string_view text);

// The longest file that is read whole. It lies far above any cache,
// resolver or user information file, and keeps a file without end (a device
// named in its place) from taking all memory.
inline constexpr size_t max_file_size = 16 * 1024 * 1024;

// Reads a whole file into bytes. 0, or the errno value of the failure (EFBIG
// for a file longer than max_file_size); bytes then holds what was read.
int read_whole_file(const char *path, std::vector<unsigned char> *bytes);
// The same for the file open on fd, from its current offset; fd stays open.
int read_open_file(int fd, std::vector<unsigned char> *bytes);

// ---- Server records ----------------------------------------------------------

// Frees one record and its texts (not its neighbours).
void free_server(LDAPServerInfo *server);

struct ServerFree {
    void operator()(LDAPServerInfo *server) const noexcept { free_server(server); }
};
using ServerPtr = std::unique_ptr<LDAPServerInfo, ServerFree>;
using ServerVector = std::vector<ServerPtr>;

// A zeroed record, or null when memory runs out.
ServerPtr new_server();
// A deep copy (links cleared), or null when memory runs out.
ServerPtr copy_server(const LDAPServerInfo &server);
// Replaces a text field with a copy of text. False when memory runs out
// (the field is then unchanged).
bool set_text(char **field, std::string_view text);

// Sorts by ascending priority, keeping the order of arrival within one
// priority: the same list as inserting each record after every record of the
// same or a lower priority.
void sort_by_priority(ServerVector &servers);

// Reorders each run of equal priority of a sorted list by weighted random
// choice (see serverlist.cpp). Lists of fewer than two records stay as they
// are.
void order_by_weight(ServerVector &servers);

// Seeds the generator of order_by_weight, for tests that need a repeatable
// order. Without it the generator is seeded once from the clock.
void seed_load_balancing(unsigned int seed);

// Links the records into a doubly linked list and hands it over; the vector
// is left empty. Null for an empty vector.
LDAPServerInfo *link_servers(ServerVector &servers);

// True when the DN fits a server holding suffix (see serverlist.cpp).
bool suffix_fits(const char *dn, const char *suffix);

// ---- The cache file ----------------------------------------------------------

// Parses the bytes of a cache file into records in file order, as of the
// time now. 0, LDAP_DNS_CONF_FILE_ERROR (invalid, too long a line, expired)
// or LDAP_NO_MEMORY; on failure records is left empty.
int parse_server_cache(std::span<const unsigned char> bytes, std::time_t now, ServerVector *records);

// Reads the cache file at path (null: the default file). As
// parse_server_cache, and LDAP_DNS_CONF_FILE_ERROR when it cannot be opened.
int read_server_cache(const char *path, ServerVector *records);

// ---- One search ----------------------------------------------------------------

// The state of one search: what the request asked for, the name server
// connection, the message being built or read, and the servers found.
struct DNSQueryContext {
    DNSQueryContext() = default;
    DNSQueryContext(const DNSQueryContext &) = delete;
    DNSQueryContext &operator=(const DNSQueryContext &) = delete;
    ~DNSQueryContext();

    std::string cur_domain;
    int dns_transport = LDAP_DNS_UDP_THEN_TCP;
    int timeout = 0;
    int lookup_mode = LDAP_LOCATE_CACHE_THEN_DNS;
    // A list counts as given once the request or the resolver configuration
    // supplied it, even when it is empty.
    std::vector<std::string> domains;
    bool have_domains = false;
    std::vector<std::string> name_servers;
    bool have_name_servers = false;
    std::optional<std::string> dn;

    int sock = -1;
    int socktype = 0;
    sockaddr_storage server_addr{};
    socklen_t server_addr_len = 0;

    std::string service;
    std::string protocol;
    std::string qname;
    uint16_t next_id = 0;
    int rcode = 0;
    int truncated = 0;

    std::vector<unsigned char> msg;
    size_t answer_count = 0;
    size_t answer_pos = 0;

    ServerVector candidates;
    ServerVector results;
    ServerVector file_servers;
};

// A context whose first query id comes from the system's random source.
void init_query_context(DNSQueryContext &context);

// Closes the context's socket, if any.
void close_name_server(DNSQueryContext &context);

// Fills the missing domains and name servers: LOCALDOMAIN, the resolver
// file, the host name. 0, LDAP_NO_MEMORY or LDAP_DNS_RESOLVE_ERROR.
int ldapdns_resolver_config(DNSQueryContext &context);

// What a resolver file supplies. domains_given is set when a "domain" or
// "search" line was seen.
struct ResolverFileContents {
    std::vector<std::string> name_servers;
    std::vector<std::string> domains;
    bool domains_given = false;
};
void parse_resolv_conf(std::span<const unsigned char> bytes, bool want_name_servers, bool want_domains,
                       ResolverFileContents *contents);

// Asks every name server for every domain under the context's service and
// protocol; see dns_query.cpp.
int ldapdns_search_names(DNSQueryContext &context, int lookup_mode);

// One DNS search for qname and its host queries; see dns_query.cpp.
int ldapdns_query(DNSQueryContext &context, const std::string &name_server, int transport);

// The file records for the context's current service and domain, ordered
// and appended to its results: 0, LDAP_DNS_NO_SERVERS or LDAP_NO_MEMORY.
int find_cache_records(DNSQueryContext &context);

// ---- DNS messages ----------------------------------------------------------------

inline constexpr uint16_t DNS_TYPE_CNAME = 5;
inline constexpr uint16_t DNS_TYPE_TXT = 16;
inline constexpr uint16_t DNS_TYPE_SRV = 33;
inline constexpr uint16_t DNS_TYPE_ANY = 255;
inline constexpr size_t DNS_UDP_MESSAGE_SIZE = 512;

// Result of check_answer for a message whose id is not the last query's.
inline constexpr int DNS_WRONG_PACKET = -2;

// Builds the query for name and type into context.msg with the next id. 0,
// LDAP_DNS_INVALID_DATA (a type other than ANY and TXT, or a name that
// cannot be encoded) or LDAP_NO_MEMORY.
int build_query(DNSQueryContext &context, std::string_view name, uint16_t type);

// Checks the header of the answer in context.msg and finds its answer
// section: 0, DNS_WRONG_PACKET, -1 (non-zero response code),
// LDAP_DNS_TRUNCATED (cut answer that the caller retries over TCP) or
// LDAP_DNS_INVALID_DATA. stream says whether the answer came over TCP.
int check_answer(DNSQueryContext &context, bool stream);

// Reads a possibly compressed name at the reader's position; the reader
// must span the whole message. Pointer chains and names are bounded, so a
// hostile message cannot make it loop. A label with a control character, a
// blank or a NUL byte makes the name invalid. The root name "." reads as
// the empty name.
bool read_name(ByteReader &message, std::string *name);

// Turns the records of the answer in context.msg into context.candidates:
// SRV records, else TXT server lines, else CNAME records. 0,
// LDAP_DNS_NO_SERVERS, LDAP_DNS_INVALID_DATA or LDAP_NO_MEMORY.
int collect_candidates(DNSQueryContext &context);

// Applies the host information of the TXT answer in context.msg to server.
// 0, LDAP_DNS_INVALID_DATA or LDAP_NO_MEMORY.
int apply_host_information(DNSQueryContext &context, LDAPServerInfo &server);

// ---- Test hooks ------------------------------------------------------------------

// Where the resolver reads its configuration and which port it sends to.
// The library itself always uses "/etc/resolv.conf" and port 53; tests that
// cannot replace that file in a private mount namespace, or cannot bind port
// 53 in a private network namespace, point these elsewhere. The override only
// chooses which file is read and the port of the name servers that file (or
// the request) names; it is reachable from the static library only.
void set_resolver_file_for_testing(const char *path);
void set_name_server_port_for_testing(uint16_t port);
std::string resolver_file();
uint16_t name_server_port();

} // namespace quv::discovery

#endif
