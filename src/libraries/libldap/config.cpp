// The client configuration file "quvldap.conf": where it is looked for, how
// its lines are read, and the one-time reading of it into the process-wide
// configuration list.
//
// The file is outside input. Each line is read through a bounded cursor
// into a buffer of LDAP_CONF_LINE_MAX + 1 bytes and split into tokens there;
// a longer line is skipped whole, so that its tail can never be taken for a
// line of its own. A line is its text up to a line feed; a zero byte ends
// the text early (the rest of the line is ignored).
//
// Syntax: a line whose first character is '#' is a comment. Other lines are
// split into words at blanks, tabs and line ends; a line of fewer than four
// words is ignored. The words are the keyword ("plugin" for client plug-ins),
// the plug-in type, its subtype (the mechanism of a SASL plug-in), the path
// of its library and, when present, the name of its initialisation
// function; the rest of the line after the fifth word, up to a tab or the
// line end and with its blanks kept, is the argument text.
#include "dl.h"
#include "plugin_internal.h"

#include "libdebug/files.h"
#include "libdebug/install.h"
#include "libdebug/trace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

// Null: the installation directory the library finds for itself.
const char *ldap_conf_install_directory = nullptr;

namespace {

const char *install_directory()
{
    return ldap_conf_install_directory != nullptr ? ldap_conf_install_directory : quv::configured_install_directory();
}

LDAPLinkList conf_list;
// 1 once the file was read successfully. Tested before the plug-in lock is
// taken and again under it; the list is complete before the flag is set.
std::atomic<int> conf_read{0};

// A bounded cursor over the text of one line.
class LineCursor {
public:
    LineCursor(char *begin, char *end) : at_(begin), end_(end) {}
    bool at_end() const { return at_ == end_; }
    char peek() const { return at_ == end_ ? '\0' : *at_; }
    char *position() const { return at_; }
    void advance()
    {
        if (at_ != end_)
            at_++;
    }

private:
    char *at_;
    char *end_;
};

bool is_word_separator(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool is_line_end(char c)
{
    return c == '\r' || c == '\n';
}

// Splits the entry's line (length bytes, zero-terminated) into its tokens
// in place; returns the number of words found (at most five; the argument
// text is not counted).
int split_line(LDAPConfEntry *entry, size_t length)
{
    char *begin = entry->ce_line;
    LineCursor cursor(begin, begin + length);
    int words = 0;
    while (words < LDAP_CONF_ARGS) {
        while (!cursor.at_end() && is_word_separator(cursor.peek()))
            cursor.advance();
        if (cursor.at_end())
            return words;
        entry->ce_tokens[words++] = cursor.position();
        while (!cursor.at_end() && !is_word_separator(cursor.peek()))
            cursor.advance();
        if (cursor.at_end())
            return words;
        bool line_ended = is_line_end(cursor.peek());
        *cursor.position() = '\0';
        cursor.advance();
        if (line_ended && words == LDAP_CONF_ARGS)
            return words;
    }
    while (!cursor.at_end() && (cursor.peek() == ' ' || cursor.peek() == '\t'))
        cursor.advance();
    if (cursor.at_end() || is_line_end(cursor.peek()))
        return words;
    entry->ce_tokens[LDAP_CONF_ARGS] = cursor.position();
    while (!cursor.at_end() && cursor.peek() != '\t' && !is_line_end(cursor.peek()))
        cursor.advance();
    if (!cursor.at_end())
        *cursor.position() = '\0';
    return words;
}

// Outcome of reading one line.
enum class LineRead { line, too_long, end_of_file, read_error };

// Reads the next line of stream into line (capacity LDAP_CONF_LINE_MAX + 1,
// zero-terminated on return) and its length into *length, without the line
// feed. The text stops at a zero byte. A line longer than
// LDAP_CONF_LINE_MAX is consumed to its end and reported as too long.
LineRead read_line(FILE *stream, char *line, size_t *length)
{
    size_t used = 0;
    bool stopped = false; // a zero byte ended the text
    bool overflow = false;
    bool any = false;
    for (;;) {
        int c = getc(stream);
        if (c == EOF) {
            if (ferror(stream))
                return LineRead::read_error;
            if (!any)
                return LineRead::end_of_file;
            break;
        }
        any = true;
        if (c == '\n')
            break;
        if (stopped || overflow)
            continue;
        if (c == '\0') {
            stopped = true;
            continue;
        }
        if (used == static_cast<size_t>(LDAP_CONF_LINE_MAX)) {
            overflow = true;
            continue;
        }
        line[used++] = static_cast<char>(c);
    }
    line[used] = '\0';
    *length = used;
    return overflow ? LineRead::too_long : LineRead::line;
}

// Opens path for reading when it names a regular file (see
// quv::open_regular_stream: a FIFO in its place cannot stall the caller).
FILE *open_regular_file(const char *path)
{
    return quv::open_regular_stream(path);
}

// directory + separator + name, newly allocated, or null.
char *join_path(const char *directory, char separator, const char *name)
{
    int needed = std::snprintf(nullptr, 0, "%s%c%s", directory, separator, name);
    if (needed < 0)
        return nullptr;
    auto *path = static_cast<char *>(std::malloc(static_cast<size_t>(needed) + 1));
    if (path != nullptr)
        std::snprintf(path, static_cast<size_t>(needed) + 1, "%s%c%s", directory, separator, name);
    return path;
}

// Returns the candidate when it can be opened (freeing nothing), else frees
// it and returns null.
char *keep_if_readable(char *candidate)
{
    if (candidate == nullptr)
        return nullptr;
    if (FILE *stream = open_regular_file(candidate)) {
        std::fclose(stream);
        return candidate;
    }
    std::free(candidate);
    return nullptr;
}

// Frees the nodes appended to list after `last` (null: all of them).
void drop_entries_after(LDAPLinkList *list, LDAPLinkNode *last)
{
    LDAPLinkNode *node = last != nullptr ? last->ln_next : list->ll_first;
    while (node != nullptr) {
        LDAPLinkNode *next = node->ln_next;
        std::free(node);
        node = next;
    }
    if (last != nullptr)
        last->ln_next = nullptr;
    else
        list->ll_first = nullptr;
    list->ll_last = last;
}

} // namespace

char *ldap_get_default_config_path(char separator)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_get_default_config_path() called\n");
    return join_path(install_directory(), separator, "etc");
}

char *ldap_locate_conf_file()
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_locate_conf_file() called\n");
    if (char *directory = ldap_getenv("QUVLDAP_CONF")) {
        char *found = directory[0] != '\0' ? keep_if_readable(join_path(directory, '/', LDAP_CONF_FILE_NAME)) : nullptr;
        std::free(directory);
        if (found != nullptr)
            return found;
    }
    if (char *etc = ldap_get_default_config_path('/')) {
        char *found = keep_if_readable(join_path(etc, '/', LDAP_CONF_FILE_NAME));
        std::free(etc);
        if (found != nullptr)
            return found;
    }
    return keep_if_readable(join_path(install_directory(), '/', LDAP_CONF_FILE_NAME));
}

FILE *ldap_open_conf_file()
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_open_conf_file()\n");
    char *path = ldap_locate_conf_file();
    if (path == nullptr)
        return nullptr;
    FILE *stream = open_regular_file(path);
    std::free(path);
    return stream;
}

int ldap_process_conf_data(FILE *stream, LDAPLinkList *list)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_process_conf_data()\n");
    if (stream == nullptr || list == nullptr)
        return LDAP_PARAM_ERROR;
    LDAPLinkNode *last_before = list->ll_last;
    LDAPConfEntry *entry = nullptr;
    for (;;) {
        if (entry == nullptr) {
            entry = static_cast<LDAPConfEntry *>(std::calloc(1, sizeof(LDAPConfEntry)));
            if (entry == nullptr) {
                drop_entries_after(list, last_before);
                return LDAP_NO_MEMORY;
            }
        }
        size_t length = 0;
        LineRead outcome = read_line(stream, entry->ce_line, &length);
        if (outcome == LineRead::end_of_file)
            break;
        if (outcome == LineRead::read_error) {
            std::free(entry);
            drop_entries_after(list, last_before);
            return LDAP_PLUGIN_CONF_NOT_OPENED;
        }
        if (outcome == LineRead::too_long) {
            LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_process_conf_data(): line longer than %d characters ignored\n",
                       LDAP_CONF_LINE_MAX);
            continue;
        }
        if (entry->ce_line[0] == '#')
            continue;
        if (split_line(entry, length) < 4) {
            std::memset(entry, 0, sizeof(*entry));
            continue;
        }
        entry->ce_node.ln_data = entry->ce_tokens;
        ldap_link_append(list, &entry->ce_node);
        entry = nullptr;
    }
    std::free(entry);
    return LDAP_SUCCESS;
}

int ldap_read_conf_file(LDAPLinkList *list)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_read_conf_file()\n");
    if (conf_read.load(std::memory_order_acquire) == 1)
        return LDAP_SUCCESS;
    LDAPProcessLock lock(ldap_plugin_lock);
    if (!lock.locked())
        return LDAP_LOCK_ERROR;
    if (conf_read.load(std::memory_order_acquire) == 1)
        return LDAP_SUCCESS;
    FILE *stream = ldap_open_conf_file();
    if (stream == nullptr)
        return LDAP_PLUGIN_CONF_NOT_OPENED;
    int rc = ldap_process_conf_data(stream, list);
    std::fclose(stream);
    if (rc == LDAP_SUCCESS)
        conf_read.store(1, std::memory_order_release);
    return rc;
}

int ldap_conf_eval(const LDAPLinkNode *entry, const void *key)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_conf_eval()\n");
    if (entry == nullptr || entry->ln_data == nullptr || key == nullptr)
        return 0;
    auto *tokens = static_cast<char *const *>(entry->ln_data);
    auto *wanted = static_cast<char *const *>(key);
    for (int i = 0; i <= LDAP_CONF_SUBTYPE; i++) {
        if (tokens[i] == nullptr || wanted[i] == nullptr || std::strcmp(tokens[i], wanted[i]) != 0)
            return 0;
    }
    return 1;
}

LDAPConfEntry *ldap_find_conf_entry(const LDAPLinkList *list, char *const *key)
{
    LDAPLinkNode *node = nullptr;
    if (ldap_link_find(ldap_conf_eval, list, key, &node) != 0)
        return nullptr;
    return reinterpret_cast<LDAPConfEntry *>(node);
}

int ldap_conf_file_read()
{
    return conf_read.load(std::memory_order_acquire);
}

LDAPLinkList *ldap_conf_list()
{
    return &conf_list;
}

void ldap_conf_reset()
{
    LDAPProcessLock lock(ldap_plugin_lock);
    ldap_link_free(&conf_list);
    conf_read.store(0, std::memory_order_release);
}
