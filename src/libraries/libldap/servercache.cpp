// The server cache file: a text file of known LDAP servers with an
// expiration time, read by every search that consults it and written by
// ldap_server_cache_save.
//
// Format: lines starting with '#' and empty lines are comments; the first
// other line is the expiration time in seconds since 1970 UTC (0: never);
// every later line is one server:
//
//   service domain host [priority [weight [port [replica [sec_flag
//       ["suffix" ["vendor" ["info"]]]]]]]]
//
// Texts are quoted; inside them a backslash escapes a double quote or a
// backslash, and "" stands for no text.
#include "discovery.h"

#include "libdebug/files.h"
#include "libdebug/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

namespace quv::discovery {

// ---- Text files ------------------------------------------------------------

bool next_text_chunk(ByteReader &reader, size_t capacity, std::string_view *chunk)
{
    if (reader.at_end() || capacity < 2)
        return false;
    size_t start = reader.offset();
    size_t limit = std::min(reader.remaining(), capacity - 1);
    const unsigned char *bytes;
    if (!reader.get_bytes(limit, &bytes))
        return false;
    const void *newline = std::memchr(bytes, '\n', limit);
    size_t length = newline != nullptr ? static_cast<size_t>(static_cast<const unsigned char *>(newline) - bytes) + 1
                                       : limit;
    reader.seek(start + length);
    *chunk = std::string_view(reinterpret_cast<const char *>(bytes), length);
    return true;
}

int read_open_file(int fd, std::vector<unsigned char> *bytes)
{
    bytes->clear();
    unsigned char buffer[8192];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof(buffer));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return 0;
        if (static_cast<size_t>(n) > max_file_size - bytes->size())
            return EFBIG;
        bytes->insert(bytes->end(), buffer, buffer + n);
    }
}

int read_whole_file(const char *path, std::vector<unsigned char> *bytes)
{
    bytes->clear();
    int fd = quv::open_regular_file(path);
    if (fd < 0)
        return errno;
    int rc = read_open_file(fd, bytes);
    close(fd);
    return rc;
}

// ---- Reading ---------------------------------------------------------------

namespace {

constexpr size_t line_capacity = 1024;

// The words of one record line, read from the left.
class LineFields {
public:
    explicit LineFields(std::string_view line) : rest_(line) {}

    // False when the line has no more fields.
    bool more()
    {
        skip_blanks();
        return !rest_.empty();
    }

    std::string_view word()
    {
        skip_blanks();
        size_t end = 0;
        while (end < rest_.size() && !is_blank(rest_[end]))
            end++;
        std::string_view taken = rest_.substr(0, end);
        rest_.remove_prefix(end);
        return taken;
    }

    // Reads a quoted text into *text; *absent is set for "". False when the
    // field does not start with a double quote or has no closing one.
    bool quoted(std::string *text, bool *absent)
    {
        skip_blanks();
        if (rest_.empty() || rest_[0] != '"')
            return false;
        text->clear();
        size_t i = 1;
        while (i < rest_.size()) {
            char c = rest_[i];
            if (c == '"') {
                rest_.remove_prefix(i + 1);
                *absent = text->empty() && i == 1;
                return true;
            }
            if (c == '\\' && i + 1 < rest_.size() && (rest_[i + 1] == '"' || rest_[i + 1] == '\\')) {
                *text += rest_[i + 1];
                i += 2;
                continue;
            }
            *text += c;
            i++;
        }
        return false;
    }

private:
    void skip_blanks()
    {
        while (!rest_.empty() && is_blank(rest_.front()))
            rest_.remove_prefix(1);
    }

    std::string_view rest_;
};

// A decimal number of digits only, at most limit.
bool parse_number(std::string_view word, uint64_t limit, uint64_t *value)
{
    if (word.empty())
        return false;
    uint64_t result = 0;
    for (char c : word) {
        if (c < '0' || c > '9')
            return false;
        result = result * 10 + static_cast<uint64_t>(c - '0');
        if (result > limit)
            return false;
    }
    *value = result;
    return true;
}

enum class LineResult { ok, invalid, no_memory };

LineResult parse_record(std::string_view line, ServerVector *records)
{
    LineFields fields(line);
    std::string_view service = fields.word();
    std::string_view domain = fields.word();
    std::string_view host = fields.word();
    if (service.empty() || domain.empty() || host.empty())
        return LineResult::invalid;
    ServerPtr server = new_server();
    if (server == nullptr || !set_text(&server->service, service) || !set_text(&server->domain, domain) ||
        !set_text(&server->host, host))
        return LineResult::no_memory;
    server->port = LDAP_PORT;

    constexpr uint64_t short_limit = std::numeric_limits<unsigned short>::max();
    constexpr uint64_t int_limit = std::numeric_limits<int>::max();
    struct NumberField {
        uint64_t limit;
        void (*store)(LDAPServerInfo &, uint64_t);
    };
    static const NumberField numbers[] = {
        {short_limit, [](LDAPServerInfo &s, uint64_t v) { s.priority = static_cast<unsigned short>(v); }},
        {short_limit, [](LDAPServerInfo &s, uint64_t v) { s.weight = static_cast<unsigned short>(v); }},
        {short_limit, [](LDAPServerInfo &s, uint64_t v) { s.port = static_cast<unsigned short>(v); }},
        {int_limit, [](LDAPServerInfo &s, uint64_t v) { s.replica = static_cast<int>(v); }},
        {int_limit, [](LDAPServerInfo &s, uint64_t v) { s.sec_flag = static_cast<int>(v); }},
    };
    for (const NumberField &number : numbers) {
        if (!fields.more()) {
            records->push_back(std::move(server));
            return LineResult::ok;
        }
        uint64_t value;
        if (!parse_number(fields.word(), number.limit, &value))
            return LineResult::invalid;
        number.store(*server, value);
    }
    for (char **text : {&server->suffix, &server->vendor, &server->info}) {
        if (!fields.more())
            break;
        std::string value;
        bool absent = false;
        if (!fields.quoted(&value, &absent))
            return LineResult::invalid;
        if (!absent && !set_text(text, value))
            return LineResult::no_memory;
    }
    records->push_back(std::move(server));
    return LineResult::ok;
}

int invalid_line(std::string_view chunk, ServerVector *records)
{
    if (quv::trace_enabled()) {
        std::string line(chunk);
        ldap_debug_print(LDAP_TRC_ERROR, "ldapdns: invalid line in configuration file: %s", line.c_str());
    }
    records->clear();
    return LDAP_DNS_CONF_FILE_ERROR;
}

} // namespace

int parse_server_cache(std::span<const unsigned char> bytes, std::time_t now, ServerVector *records)
{
    records->clear();
    ByteReader reader(bytes);
    bool have_expiration = false;
    std::string_view chunk;
    while (next_text_chunk(reader, line_capacity, &chunk)) {
        if (chunk.size() == line_capacity - 1 && chunk.back() != '\n') {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Invalid configuration file: line is too long\n");
            records->clear();
            return LDAP_DNS_CONF_FILE_ERROR;
        }
        std::string_view line = chunk;
        line = line.substr(0, std::min(line.size(), line.find('\0')));
        if (!line.empty() && line.back() == '\n')
            line.remove_suffix(1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        while (!line.empty() && is_blank(line.front()))
            line.remove_prefix(1);
        if (line.empty() || line[0] == '#')
            continue;

        if (!have_expiration) {
            while (!line.empty() && is_blank(line.back()))
                line.remove_suffix(1);
            uint64_t expiration;
            if (!parse_number(line, static_cast<uint64_t>(std::numeric_limits<std::time_t>::max()), &expiration))
                return invalid_line(chunk, records);
            if (expiration != 0 && static_cast<std::time_t>(expiration) < now) {
                LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: configuration file has expired\n");
                return LDAP_DNS_CONF_FILE_ERROR;
            }
            have_expiration = true;
            continue;
        }
        switch (parse_record(line, records)) {
        case LineResult::ok:
            break;
        case LineResult::invalid:
            return invalid_line(chunk, records);
        case LineResult::no_memory:
            records->clear();
            return LDAP_NO_MEMORY;
        }
    }
    return LDAP_SUCCESS;
}

int read_server_cache(const char *path, ServerVector *records)
{
    records->clear();
    const char *file = path != nullptr ? path : LDAP_SERVER_CACHE_FILE;
    std::vector<unsigned char> bytes;
    int error = read_whole_file(file, &bytes);
    if (error != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", file, error);
        return LDAP_DNS_CONF_FILE_ERROR;
    }
    return parse_server_cache(bytes, std::time(nullptr), records);
}

// ---- Lookups ---------------------------------------------------------------

namespace {

bool equal_ignoring_case(const char *text, const std::string &wanted)
{
    return text != nullptr && strcasecmp(text, wanted.c_str()) == 0;
}

} // namespace

int find_cache_records(DNSQueryContext &context)
{
    ServerVector found;
    const char *dn = context.dn.has_value() ? context.dn->c_str() : nullptr;
    for (const ServerPtr &record : context.file_servers) {
        if (!equal_ignoring_case(record->service, context.service) ||
            !equal_ignoring_case(record->domain, context.cur_domain) || !suffix_fits(dn, record->suffix))
            continue;
        ServerPtr copy = copy_server(*record);
        if (copy == nullptr)
            return LDAP_NO_MEMORY;
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: CONF record found: %d %d %d %s\n", copy->priority, copy->weight,
                   copy->port, copy->host != nullptr ? copy->host : "NULL");
        found.push_back(std::move(copy));
    }
    if (found.empty()) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldapdns: no LDAP servers found in configuration file\n");
        return LDAP_DNS_NO_SERVERS;
    }
    sort_by_priority(found);
    order_by_weight(found);
    for (ServerPtr &server : found)
        context.results.push_back(std::move(server));
    return LDAP_SUCCESS;
}

// ---- Writing ---------------------------------------------------------------

namespace {

constexpr const char *file_header =
    "# LDAP configuration file.\n"
    "# The following line hold the files expiration time, which is\n"
    "# a UNIX time_t value (time in seconds since January 1, 1970\n"
    "# UTC). A value of 0 indicates that the file will not expire.\n";

constexpr const char *format_comment =
    "# Each of the following lines in this file represents a known\n"
    "# LDAP server. The lines have the following format:\n"
    "#\tservice domain host priority weight port replica sec_flag \"suffix\" \"vendor\" \"info\"\n"
    "# where:\n"
    "#\tservice = service_key[.enetwork_domain]\n"
    "# Only service, domain and host are required\n";

// Creates every missing directory above the file named by path, parents
// first. 0 or the errno value of the failure.
int make_parent_directories(const std::string &path)
{
    for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
        std::string directory = path.substr(0, slash);
        if (mkdir(directory.c_str(), 0755) == 0)
            continue;
        int error = errno;
        struct stat info;
        if (error == EEXIST && stat(directory.c_str(), &info) == 0 && S_ISDIR(info.st_mode))
            continue;
        return error;
    }
    return 0;
}

void append_quoted(std::string &out, const char *text)
{
    out += " \"";
    if (text != nullptr) {
        for (const char *p = text; *p != '\0'; p++) {
            if (*p == '"' || *p == '\\')
                out += '\\';
            out += *p;
        }
    }
    out += '"';
}

// True when a quoted text can stand on one line of the file.
bool is_line_text(const char *text)
{
    if (text == nullptr)
        return true;
    for (const char *p = text; *p != '\0'; p++)
        if (is_control(*p))
            return false;
    return true;
}

// Renders the file into *content. A record without its three words is left
// out, as it always was. A record the reader would not give back as it is
// (a word with a blank or a control character, a service that reads as a
// comment, a text with a control character, a line longer than the reader
// takes) fails the whole save with LDAP_PARAM_ERROR, so that no saved file
// misreads or hides the records of others.
int render_cache_file(unsigned long expiration, const LDAPServerInfo *list, std::string *content)
{
    *content = file_header;
    *content += std::to_string(expiration) + "\n";
    *content += format_comment;
    for (const LDAPServerInfo *server = list; server != nullptr; server = server->next) {
        if (server->service == nullptr || server->domain == nullptr || server->host == nullptr ||
            server->service[0] == '\0' || server->domain[0] == '\0' || server->host[0] == '\0')
            continue;
        char numbers[96];
        std::snprintf(numbers, sizeof(numbers), " %d %d %d %d %d", server->priority, server->weight, server->port,
                      server->replica, server->sec_flag);
        std::string line = std::string(server->service) + " " + server->domain + " " + server->host + numbers;
        append_quoted(line, server->suffix);
        append_quoted(line, server->vendor);
        append_quoted(line, server->info);
        line += '\n';
        if (!is_name_text(server->service) || !is_name_text(server->domain) || !is_name_text(server->host) ||
            server->service[0] == '#' || !is_line_text(server->suffix) || !is_line_text(server->vendor) ||
            !is_line_text(server->info) || line.size() > line_capacity - 1) {
            LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: server %s cannot be written to the configuration file\n",
                       is_line_text(server->host) ? server->host : "(with control characters)");
            return LDAP_PARAM_ERROR;
        }
        *content += line;
    }
    return LDAP_SUCCESS;
}

// Writes content to a new file beside path and renames it over path, so
// that a search reading the file at the same moment sees either the old or
// the new content, never a half-written one. Write errors are not reported,
// as they never were; an open failure is.
int replace_file(const std::string &path, const std::string &content)
{
    std::string temporary = path + ".XXXXXX";
    int fd = mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", path.c_str(), error);
        return LDAP_LOCAL_ERROR;
    }
    fchmod(fd, 0644);
    size_t written = 0;
    while (written < content.size()) {
        ssize_t n = write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        written += static_cast<size_t>(n);
    }
    close(fd);
    if (rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        unlink(temporary.c_str());
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error opening configuration file %s: rc = %d\n", path.c_str(), error);
        return LDAP_LOCAL_ERROR;
    }
    return LDAP_SUCCESS;
}

int save_cache(const char *file, unsigned long seconds, LDAPServerInfo *list)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_server_cache_save(%s, %lu, %p)\n", file != nullptr ? file : "NULL", seconds,
               static_cast<void *>(list));
    std::string path = file != nullptr ? file : LDAP_SERVER_CACHE_FILE;
    // A lifetime beyond the largest time stamp saturates instead of wrapping
    // into a file that has already expired.
    std::time_t now = std::time(nullptr);
    constexpr std::time_t latest = std::numeric_limits<std::time_t>::max();
    unsigned long expiration = 0;
    if (seconds != 0)
        expiration = seconds > static_cast<unsigned long>(latest - now) ? static_cast<unsigned long>(latest)
                                                                         : static_cast<unsigned long>(now) + seconds;
    std::string content;
    int rc = render_cache_file(expiration, list, &content);
    if (rc != LDAP_SUCCESS)
        return rc;
    int error = make_parent_directories(path);
    if (error != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: Error creating configuration file path %s: rc = %d\n", path.c_str(),
                   error);
        return LDAP_LOCAL_ERROR;
    }
    return replace_file(path, content);
}

} // namespace

} // namespace quv::discovery

extern "C" int ldap_server_cache_save(const char *file, unsigned long seconds, LDAPServerInfo *list)
{
    try {
        return quv::discovery::save_cache(file, seconds, list);
    } catch (...) {
        return LDAP_NO_MEMORY;
    }
}
