// DNS messages (RFC 1035): the queries a search sends, the header of an
// answer, names with compression pointers, and the answer records that
// become servers: SRV (RFC 2782), TXT server lines, CNAME, and the TXT host
// information of one server. Every byte of an answer is read through the
// bounded reader; reading past the received length is invalid data.
#include "discovery.h"

#include "libdebug/trace.h"

#include <cstring>
#include <string>

#include <strings.h>

namespace quv::discovery {

namespace {

constexpr uint16_t flag_recursion_desired = 0x0100;
constexpr uint16_t flag_truncated = 0x0200;
constexpr uint16_t response_code_mask = 0x000F;
constexpr uint16_t class_in = 1;
constexpr size_t header_size = 12;

// A name in a message takes at most 255 bytes (RFC 1035, 3.1), so no name
// can need more pointers than that either; both bounds end a hostile pointer
// loop.
constexpr size_t max_name_bytes = 255;
constexpr size_t max_pointers = 127;

void put_u16(std::vector<unsigned char> &out, uint16_t value)
{
    out.push_back(static_cast<unsigned char>(value >> 8));
    out.push_back(static_cast<unsigned char>(value & 0xFF));
}

// Appends the labels of name, each as a length byte and its characters, and
// the terminating zero byte. A single trailing dot is allowed; an empty
// label, a label longer than 63 bytes or a name longer than 255 bytes is not.
bool encode_name(std::string_view name, std::vector<unsigned char> &out)
{
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    size_t start = out.size();
    while (!name.empty()) {
        size_t dot = name.find('.');
        std::string_view label = name.substr(0, dot);
        if (label.empty() || label.size() > 63)
            return false;
        out.push_back(static_cast<unsigned char>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos)
            break;
        name.remove_prefix(dot + 1);
        if (name.empty())
            return false;
    }
    out.push_back(0);
    return out.size() - start <= max_name_bytes;
}

// One answer record: its type and the extent of its data.
struct AnswerRecord {
    uint16_t type;
    size_t data_start;
    size_t data_end;
};

// Reads the next record header of the answer section; the reader is left at
// the start of the record's data.
bool read_record_header(ByteReader &message, AnswerRecord *record)
{
    std::string owner;
    uint16_t length;
    if (!read_name(message, &owner) || !message.get_u16(&record->type) || !message.skip(6) ||
        !message.get_u16(&length) || length > message.remaining())
        return false;
    record->data_start = message.offset();
    record->data_end = message.offset() + length;
    return true;
}

// A reader over the message up to the end of one record's data, placed at
// its start: the record's own bytes cannot run into the next record, and its
// names may still point back into the message.
ByteReader record_data(const DNSQueryContext &context, const AnswerRecord &record)
{
    ByteReader data(context.msg.data(), record.data_end);
    data.seek(record.data_start);
    return data;
}

// The character-strings of a TXT record's data.
bool read_strings(ByteReader data, std::vector<std::string> *strings)
{
    while (!data.at_end()) {
        uint8_t length;
        const unsigned char *bytes;
        if (!data.get_u8(&length) || !data.get_bytes(length, &bytes))
            return false;
        strings->emplace_back(reinterpret_cast<const char *>(bytes), length);
    }
    return true;
}

// Calls visit(record) for each answer record of the wanted type. visit
// returns 0 to go on; any other value ends the walk with it.
template <typename Visit>
int walk_answers(const DNSQueryContext &context, uint16_t wanted, Visit visit)
{
    ByteReader message(context.msg.data(), context.msg.size());
    if (!message.seek(context.answer_pos))
        return LDAP_DNS_INVALID_DATA;
    for (size_t i = 0; i < context.answer_count; i++) {
        AnswerRecord record;
        if (!read_record_header(message, &record))
            return LDAP_DNS_INVALID_DATA;
        if (record.type == wanted) {
            int rc = visit(record);
            if (rc != 0)
                return rc;
        }
        message.seek(record.data_end);
    }
    return 0;
}

// A decimal number of digits only that fits 16 bits.
bool parse_short(std::string_view text, uint16_t *value)
{
    if (text.empty())
        return false;
    uint32_t result = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<uint32_t>(c - '0');
        if (result > 0xFFFF)
            return false;
    }
    *value = static_cast<uint16_t>(result);
    return true;
}


// A new candidate found under the current domain and service.
int add_candidate(DNSQueryContext &context, std::string_view host, uint16_t port, uint16_t priority,
                  uint16_t weight, const char *kind)
{
    if (!is_name_text(host))
        return LDAP_DNS_INVALID_DATA;
    ServerPtr server = new_server();
    if (server == nullptr || !set_text(&server->host, host) || !set_text(&server->domain, context.cur_domain) ||
        !set_text(&server->service, context.service))
        return LDAP_NO_MEMORY;
    server->port = port;
    server->priority = priority;
    server->weight = weight;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: %s record found: %d %d %d %s\n", kind, priority, weight, port,
               server->host);
    context.candidates.push_back(std::move(server));
    return 0;
}

int read_srv(DNSQueryContext &context, const AnswerRecord &record)
{
    ByteReader data = record_data(context, record);
    uint16_t priority, weight, port;
    std::string target;
    if (!data.get_u16(&priority) || !data.get_u16(&weight) || !data.get_u16(&port) || !read_name(data, &target))
        return LDAP_DNS_INVALID_DATA;
    // The target "." says the service is not available there (RFC 2782).
    if (target.empty())
        return 0;
    return add_candidate(context, target, port, priority, weight, "SRV");
}

// A TXT server line: one character-string of at least four blank-separated
// words, or at least four character-strings, giving priority, weight, port
// and host. A host ending in '.' is complete; any other lies in the current
// domain.
int read_server_line(DNSQueryContext &context, const AnswerRecord &record)
{
    std::vector<std::string> strings;
    if (!read_strings(record_data(context, record), &strings))
        return LDAP_DNS_INVALID_DATA;
    std::vector<std::string_view> fields;
    if (strings.size() == 1) {
        fields = split_blank_words(strings[0]);
        if (fields.size() < 4)
            return LDAP_DNS_INVALID_DATA;
    } else if (strings.size() >= 4) {
        fields.assign(strings.begin(), strings.begin() + 4);
    } else {
        return 0;
    }
    uint16_t priority, weight, port;
    if (!parse_short(fields[0], &priority) || !parse_short(fields[1], &weight) || !parse_short(fields[2], &port))
        return 0;
    std::string host(fields[3]);
    if (!host.empty() && host.back() == '.')
        host.pop_back();
    else
        host += "." + context.cur_domain;
    return add_candidate(context, host, port, priority, weight, "TXT");
}

int read_cname(DNSQueryContext &context, const AnswerRecord &record)
{
    ByteReader data = record_data(context, record);
    std::string canonical;
    if (!read_name(data, &canonical))
        return LDAP_DNS_INVALID_DATA;
    return add_candidate(context, canonical, 0, 0, 0, "CNAME");
}

// A service URL of the host information: "ldap://" or "ldaps://" (any case),
// a host up to ':' or '/', an optional ':' and decimal port, an optional '/'
// and DN up to '?'.
struct ServiceUrl {
    int sec_flag;
    std::string_view host;
    uint16_t port;
    bool has_port;
    std::optional<std::string_view> dn;
};

bool parse_service_url(std::string_view text, ServiceUrl *url)
{
    std::string_view rest;
    if (text.size() >= 8 && strncasecmp(text.data(), "ldaps://", 8) == 0) {
        url->sec_flag = LDAP_SERVER_SEC_SSL;
        url->port = LDAPS_PORT;
        rest = text.substr(8);
    } else if (text.size() >= 7 && strncasecmp(text.data(), "ldap://", 7) == 0) {
        url->sec_flag = LDAP_SERVER_SEC_PLAIN;
        url->port = LDAP_PORT;
        rest = text.substr(7);
    } else {
        return false;
    }
    size_t end = rest.find_first_of(":/");
    url->host = rest.substr(0, end);
    if (!is_name_text(url->host))
        return false;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    url->has_port = false;
    if (!rest.empty() && rest[0] == ':') {
        size_t slash = rest.find('/');
        if (!parse_short(rest.substr(1, slash == std::string_view::npos ? std::string_view::npos : slash - 1),
                         &url->port))
            return false;
        url->has_port = true;
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    }
    url->dn.reset();
    if (!rest.empty()) {
        std::string_view dn = rest.substr(1);
        dn = dn.substr(0, dn.find('?'));
        if (dn.empty())
            return false;
        url->dn = dn;
    }
    return true;
}

int apply_service_url(LDAPServerInfo &server, std::string_view value)
{
    ServiceUrl url{};
    if (!parse_service_url(value, &url)) {
        if (quv::trace_enabled()) {
            std::string line(value);
            ldap_debug_print(LDAP_TRC_ERROR, "ldapdns: Invalid URL line: %s\n", line.c_str());
        }
        return 0;
    }
    char *suffix = nullptr;
    if (url.dn.has_value() && !set_text(&suffix, *url.dn))
        return LDAP_NO_MEMORY;
    if (!set_text(&server.host, url.host)) {
        std::free(suffix);
        return LDAP_NO_MEMORY;
    }
    server.sec_flag = url.sec_flag;
    if (server.port == 0)
        server.port = url.port;
    std::free(server.suffix);
    server.suffix = suffix;
    return 0;
}

int apply_host_string(LDAPServerInfo &server, std::string_view text)
{
    size_t colon = text.find(':');
    if (colon == std::string_view::npos)
        return 0;
    std::string_view key = text.substr(0, colon);
    std::string_view value = text.substr(colon + 1);
    while (!value.empty() && is_blank(value.front()))
        value.remove_prefix(1);
    if (key == "service")
        return apply_service_url(server, value);
    if (key == "ldaptype") {
        if (value.size() == 7 && strncasecmp(value.data(), "replica", 7) == 0)
            server.replica = LDAP_SERVER_REPLICA;
        else if (value.size() == 6 && strncasecmp(value.data(), "master", 6) == 0)
            server.replica = LDAP_SERVER_MASTER;
        return 0;
    }
    if ((key == "ldapvendor" || key == "ldapinfo") && !value.empty())
        return set_text(key == "ldapvendor" ? &server.vendor : &server.info, value) ? 0 : LDAP_NO_MEMORY;
    return 0;
}

} // namespace

std::vector<std::string_view> split_blank_words(std::string_view text)
{
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && is_blank(text[i]))
            i++;
        size_t start = i;
        while (i < text.size() && !is_blank(text[i]))
            i++;
        if (i > start)
            words.push_back(text.substr(start, i - start));
    }
    return words;
}

bool read_name(ByteReader &message, std::string *name)
{
    name->clear();
    ByteReader cursor = message;
    size_t resume = 0;
    bool jumped = false;
    size_t pointers = 0;
    size_t wire_length = 1;
    for (;;) {
        uint8_t length;
        if (!cursor.get_u8(&length))
            return false;
        if (length == 0)
            break;
        if (length > 63) {
            uint8_t low;
            if (!cursor.get_u8(&low))
                return false;
            if (!jumped) {
                resume = cursor.offset();
                jumped = true;
            }
            if (++pointers > max_pointers || !cursor.seek((static_cast<size_t>(length & 0x3F) << 8) | low))
                return false;
            continue;
        }
        const unsigned char *label;
        wire_length += 1 + length;
        if (wire_length > max_name_bytes || !cursor.get_bytes(length, &label) ||
            !is_name_text(std::string_view(reinterpret_cast<const char *>(label), length)))
            return false;
        if (!name->empty())
            *name += '.';
        name->append(reinterpret_cast<const char *>(label), length);
    }
    return message.seek(jumped ? resume : cursor.offset());
}

int build_query(DNSQueryContext &context, std::string_view name, uint16_t type)
{
    if (type != DNS_TYPE_ANY && type != DNS_TYPE_TXT)
        return LDAP_DNS_INVALID_DATA;
    std::vector<unsigned char> &msg = context.msg;
    msg.clear();
    msg.reserve(header_size + name.size() + 2 + 4);
    put_u16(msg, context.next_id++);
    put_u16(msg, flag_recursion_desired);
    put_u16(msg, 1);
    put_u16(msg, 0);
    put_u16(msg, 0);
    put_u16(msg, 0);
    if (!encode_name(name, msg)) {
        msg.clear();
        return LDAP_DNS_INVALID_DATA;
    }
    put_u16(msg, type);
    put_u16(msg, class_in);
    return 0;
}

int check_answer(DNSQueryContext &context, bool stream)
{
    ByteReader message(context.msg.data(), context.msg.size());
    uint16_t id, flags, questions, answers;
    if (!message.get_u16(&id))
        return LDAP_DNS_INVALID_DATA;
    if (id != static_cast<uint16_t>(context.next_id - 1)) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: Oops, wrong packet\n");
        return DNS_WRONG_PACKET;
    }
    if (!message.get_u16(&flags))
        return LDAP_DNS_INVALID_DATA;
    context.rcode = flags & response_code_mask;
    if (context.rcode != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: DNS response code = %d\n", context.rcode);
        return -1;
    }
    if ((flags & flag_truncated) != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: message has been truncated\n");
        // Over TCP there is nothing left to fall back to, so a cut answer is
        // used there as under UDP alone.
        if (context.dns_transport == LDAP_DNS_UDP_THEN_TCP && !stream)
            return LDAP_DNS_TRUNCATED;
        context.truncated++;
    }
    if (!message.get_u16(&questions) || !message.get_u16(&answers) || !message.skip(4))
        return LDAP_DNS_INVALID_DATA;
    std::string name;
    for (uint16_t i = 0; i < questions; i++)
        if (!read_name(message, &name) || !message.skip(4))
            return LDAP_DNS_INVALID_DATA;
    context.answer_count = answers;
    context.answer_pos = message.offset();
    return 0;
}

int collect_candidates(DNSQueryContext &context)
{
    context.candidates.clear();
    int rc = walk_answers(context, DNS_TYPE_SRV, [&](const AnswerRecord &r) { return read_srv(context, r); });
    if (rc == 0 && context.candidates.empty())
        rc = walk_answers(context, DNS_TYPE_TXT, [&](const AnswerRecord &r) { return read_server_line(context, r); });
    if (rc == 0 && context.candidates.empty())
        rc = walk_answers(context, DNS_TYPE_CNAME, [&](const AnswerRecord &r) { return read_cname(context, r); });
    if (rc != 0) {
        context.candidates.clear();
        return rc;
    }
    if (context.candidates.empty()) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: no LDAP servers found\n");
        return LDAP_DNS_NO_SERVERS;
    }
    sort_by_priority(context.candidates);
    return 0;
}

int apply_host_information(DNSQueryContext &context, LDAPServerInfo &server)
{
    return walk_answers(context, DNS_TYPE_TXT, [&](const AnswerRecord &record) {
        std::vector<std::string> strings;
        if (!read_strings(record_data(context, record), &strings))
            return LDAP_DNS_INVALID_DATA;
        for (const std::string &text : strings) {
            int rc = apply_host_string(server, text);
            if (rc != 0)
                return rc;
        }
        return 0;
    });
}

} // namespace quv::discovery
