// Small path and string utilities of the library, and the thread-safe host
// look-ups through the reentrant resolver calls.
#include "internal.h"

#include "libdebug/files.h"
#include "libdebug/trace.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <netdb.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Joins, splits and searches path strings, probes for files, creates parent directories and
// resolves hosts. The joining functions build in a std::string and hand out a strdup copy, which
// the caller releases with free; exceptions stop at the function boundary and become a null or an
// error code. Both host look-ups check their arguments, wrap a resolver call in a lambda and pass
// it to one template that handles buffers, retries and error codes.
char *copy_of(const std::string &text)
{
    return strdup(text.c_str());
}

// The host entry record at the start of a look-up buffer, followed by its
// data; a buffer too small for the answer is grown (the resolver says so
// with ERANGE) up to a limit.
constexpr size_t initial_host_buffer = 1024;
// The limit itself is still tried: doubling from 1024 gives 1, 2, 4, 8, 16, 32 and 64 KiB, seven
// attempts at most.
constexpr size_t largest_host_buffer = 64 * 1024;

// On 0 the caller owns *buffer and releases it with free. On failure the outputs stay null and 0,
// as they are set only after a successful look-up.
template <typename Lookup>
int host_lookup(Lookup lookup, const char *what, char **buffer, size_t *size)
{
    *buffer = nullptr;
    *size = 0;
    for (size_t capacity = initial_host_buffer; capacity <= largest_host_buffer; capacity *= 2) {
        char *block = static_cast<char *>(std::malloc(capacity));
        if (block == nullptr) {
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - %s: malloc failed%s\n", what,
                       std::strcmp(what, "oxr_gethostbyname") == 0 ? ". " : "");
            return LDAP_NO_MEMORY;
        }
        // The record's pointers lead into the same block, behind the record, so the block must not
        // be moved or copied bytewise. That is why growing means a fresh block and a new look-up,
        // not realloc.
        auto *entry = reinterpret_cast<struct hostent *>(block);
        struct hostent *found = nullptr;
        int h_error = 0;
        int rc = lookup(entry, block + sizeof(struct hostent), capacity - sizeof(struct hostent), &found, &h_error);
        // The resolver can return 0 and still find nothing, leaving found null, so both are
        // tested.
        if (rc == 0 && found != nullptr) {
            *buffer = block;
            *size = capacity;
            return 0;
        }
        std::free(block);
        if (rc != ERANGE) {
            // The resolver's own code wins over the return value. If both are 0, HOST_NOT_FOUND
            // keeps a failed look-up from being returned as 0, which means success.
            int code = h_error != 0 ? h_error : (rc != 0 ? rc : HOST_NOT_FOUND);
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - %s: %s failed, errno=%d\n ", what,
                       std::strcmp(what, "oxr_gethostbyname") == 0 ? "gethostbyname_r" : "gethostbyaddr_r", code);
            return code;
        }
    }
    // Reached when even the 64 KiB attempt ended in ERANGE.
    return LDAP_NO_MEMORY;
}

} // namespace

bool ldap_is_blank(int c)
{
    return c == '\t' || c == '\n' || c == '\r' || c == ' ';
}

char *ldap_path_join(const char *path, char sep, const char *name)
{
    return ldap_path_join3(path, sep, "", name);
}

char *ldap_path_join3(const char *path, char sep, const char *middle, const char *name)
{
    if (path == nullptr || name == nullptr)
        return nullptr;
    try {
        std::string head(path);
        if (sep != '\0') {
            // The last component of path is replaced, not extended: "/a/b" with middle "/x" and
            // name "c" gives "/a/x/c". A path without the separator is kept whole, so "b" gives
            // "b/x/c".
            size_t last = head.rfind(sep);
            if (last != std::string::npos)
                head.erase(last);
            return copy_of(head + (middle != nullptr ? middle : "") + sep + name);
        }
        return copy_of(head + (middle != nullptr ? middle : "") + name);
    } catch (...) {
        return nullptr;
    }
}

const char *ldap_path_tail(const char *path, char sep)
{
    if (path == nullptr)
        return nullptr;
    const char *last = std::strrchr(path, sep);
    // The result points into path and must not be freed. "/a/b" gives "b", "/a/" an empty string,
    // and a path without the separator null.
    return last != nullptr ? last + 1 : nullptr;
}

char *ldap_join_list(const char *first, const char *const *list, const char *last)
{
    try {
        std::string text = first != nullptr ? first : "";
        for (size_t i = 0; list != nullptr && list[i] != nullptr; i++)
            text += std::string("/") + list[i];
        if (last != nullptr)
            text += std::string("/") + last;
        return copy_of(text);
    } catch (...) {
        return nullptr;
    }
}

bool ldap_file_exists(const char *path)
{
    if (path == nullptr)
        return false;
    // Existence is judged by opening, so a file that is there but cannot be opened counts as
    // missing.
    int fd = quv::open_regular_file(path);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

int ldap_set_locpath()
{
    int rc = ldap_change_env_var(0, "LOCPATH", ':', "/usr/lib/nls/loc");
    return rc == LDAP_NO_MEMORY ? LDAP_LOCAL_ERROR : rc;
}

int ldap_split_words(const char *text, int max, int *count, char **array)
{
    *count = 0;
    // The array needs max + 1 slots, because the closing null comes after the words. With max 2,
    // "a b c" fills two slots, puts null in the third and drops "c".
    array[0] = nullptr;
    if (text == nullptr)
        return 1;
    char *copy = strdup(text);
    if (copy == nullptr)
        return LDAP_NO_MEMORY;
    char *p = copy;
    while (*count < max) {
        while (*p == ' ' || *p == '\t' || *p == '\n')
            p++;
        if (*p == '\0')
            break;
        array[(*count)++] = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n')
            p++;
        // At the end of the text p must stay on the terminator, or the next round would read past
        // the copy.
        if (*p != '\0')
            *p++ = '\0';
    }
    array[*count] = nullptr;
    if (*count == 0)
        std::free(copy);
    return 0;
}

int ldap_make_parent_dirs(const char *path)
{
    if (path == nullptr)
        return EINVAL;
    try {
        std::string text(path);
        // Starting at 1 skips a leading slash, which would give an empty directory name. "/a/b/c"
        // creates "/a" and then "/a/b"; the last component is left alone.
        for (size_t slash = text.find('/', 1); slash != std::string::npos; slash = text.find('/', slash + 1)) {
            std::string dir = text.substr(0, slash);
            if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST)
                return errno;
        }
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int oxr_gethostbyname(const char *name, char **buffer, size_t *size)
{
    if (name == nullptr || buffer == nullptr || size == nullptr)
        return LDAP_PARAM_ERROR;
    return host_lookup(
        [name](struct hostent *entry, char *data, size_t length, struct hostent **found, int *h_error) {
            return gethostbyname_r(name, entry, data, length, found, h_error);
        },
        "oxr_gethostbyname", buffer, size);
}

int oxr_gethostbyaddr(const void *address, socklen_t length, int family, char **buffer, size_t *size)
{
    if (address == nullptr || buffer == nullptr || size == nullptr)
        return LDAP_PARAM_ERROR;
    // Here length is the size of the address, while room is what the block has left for data.
    return host_lookup(
        [address, length, family](struct hostent *entry, char *data, size_t room, struct hostent **found,
                                  int *h_error) {
            return gethostbyaddr_r(address, length, family, entry, data, room, found, h_error);
        },
        "oxr_gethostbyaddr", buffer, size);
}
