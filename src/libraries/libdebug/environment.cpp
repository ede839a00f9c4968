// Locked access to the process environment.
//
// getenv and putenv are not thread-safe, so every read and change of the
// environment made by the library goes through these helpers and holds
// env_lock. The helpers trace while holding it; the lock order is env_lock
// before the trace lock, and the trace never takes env_lock.

#include "libdebug/install.h"
#include "libdebug/trace.h"

#include <pthread.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace {

// A mutex with default attributes; static initialisation creates it exactly
// once, before any thread can use it.
pthread_mutex_t env_lock = PTHREAD_MUTEX_INITIALIZER;

const char *or_null(const char *text)
{
    return text != nullptr ? text : "NULL";
}

// The bodies below expect env_lock to be held.

const char *lookup(const char *name)
{
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    return getenv(name);
}

char *copy_value(const char *name)
{
    const char *value = lookup(name);
    char *copy = nullptr;
    if (value != nullptr) {
        copy = strdup(value);
        if (copy == nullptr)
            LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_getenv: strdup failed for %s value\n", name);
    }
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_getenv: %s=%s\n", or_null(name), or_null(copy));
    return copy;
}

int put_string(char *string)
{
    int rc = putenv(string);
    if (rc == -1)
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_putenv: putenv failed for %s, errno=%d\n", string,
                   errno);
    else
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_putenv: %s\n", string);
    return rc;
}

// A copy folded for comparison: upper case, and backslashes turned into
// slashes, so that paths compare without regard to letter case or slash
// direction.
std::string fold(std::string_view text)
{
    std::string folded(text);
    for (char &c : folded) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (c == '\\')
            c = '/';
    }
    return folded;
}

// True when value is one whole element of the separator-separated list:
// an occurrence counts only if it starts the list or follows the separator,
// and is followed by the end of the list, the separator or white space.
bool holds_element(std::string_view list, std::string_view value, char separator)
{
    std::string folded_list = fold(list);
    std::string folded_value = fold(value);
    for (std::size_t at = folded_list.find(folded_value); at != std::string::npos;
         at = folded_list.find(folded_value, at + 1)) {
        bool starts = at == 0 || folded_list[at - 1] == separator;
        std::size_t end = at + folded_value.size();
        bool ends = end == folded_list.size() || folded_list[end] == separator ||
                    std::isspace(static_cast<unsigned char>(folded_list[end]));
        if (starts && ends)
            return true;
        if (at >= folded_list.size())
            break;
    }
    return false;
}

class EnvLock {
public:
    EnvLock() : rc_(pthread_mutex_lock(&env_lock)) {}
    ~EnvLock()
    {
        if (rc_ == 0)
            pthread_mutex_unlock(&env_lock);
    }
    EnvLock(const EnvLock &) = delete;
    EnvLock &operator=(const EnvLock &) = delete;
    bool held() const { return rc_ == 0; }

private:
    int rc_;
};

struct FreeDeleter {
    void operator()(char *p) const { free(p); }
};

} // namespace

extern "C" {

int ldap_chkenv(const char *name)
{
    EnvLock lock;
    bool set = lock.held() && lookup(name) != nullptr;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_chkenv: environment variable %s %s\n", or_null(name),
               set ? "is set" : "is NOT set");
    return set ? 1 : 0;
}

char *ldap_getenv(const char *name)
{
    EnvLock lock;
    if (!lock.held())
        return nullptr;
    return copy_value(name);
}

// The environment keeps the string itself; the caller must not free it.
int ldap_putenv(char *string)
{
    if (string == nullptr || string[0] == '\0') {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_putenv: invalid input\n");
        return 0;
    }
    EnvLock lock;
    if (!lock.held()) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_putenv: lock failed\n");
        return 0;
    }
    return put_string(string);
}

// Adds value as an element of the list held by the variable name: in front
// (position other than 1) or at the end (position 1), joined by separator.
// Nothing changes when the value is already an element. The whole change
// runs under one hold of env_lock, so two threads extending the same
// variable cannot lose each other's element. Results: 0, LDAP_PARAM_ERROR
// for a missing name or value, LDAP_NO_MEMORY when a copy cannot be made or
// the environment cannot take the new string.
int ldap_change_env_var(int position, const char *name, char separator, const char *value)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_change_env_var: env=%s\n", or_null(name));
    if (name == nullptr || value == nullptr)
        return LDAP_PARAM_ERROR;

    EnvLock lock;
    if (!lock.held())
        return LDAP_LOCK_ERROR;
    std::unique_ptr<char, FreeDeleter> current(copy_value(name));
    try {
        if (current != nullptr && holds_element(current.get(), value, separator))
            return LDAP_SUCCESS;
    } catch (...) {
        return LDAP_NO_MEMORY;
    }

    std::size_t name_length = std::strlen(name);
    std::size_t current_length = current != nullptr ? std::strlen(current.get()) : 0;
    std::size_t value_length = std::strlen(value);
    std::size_t size = name_length + current_length + value_length + 8;
    char *buffer = static_cast<char *>(malloc(size));
    if (buffer == nullptr)
        return LDAP_NO_MEMORY;
    if (current_length == 0)
        snprintf(buffer, size, "%s=%s", name, value);
    else if (position != 1)
        snprintf(buffer, size, "%s=%s%c%s", name, value, separator, current.get());
    else
        snprintf(buffer, size, "%s=%s%c%s", name, current.get(), separator, value);

    // On success the buffer belongs to the environment from now on.
    if (put_string(buffer) != 0) {
        free(buffer);
        return LDAP_NO_MEMORY;
    }
    return LDAP_SUCCESS;
}

} // extern "C"

char *quv::install_directory()
{
    if (char *home = ldap_getenv("OXR_LDAP_HOME"))
        return home;
    return strdup(configured_install_directory());
}

int quv::set_environment_default(const char *name, const char *value)
{
    if (name == nullptr || value == nullptr)
        return LDAP_PARAM_ERROR;
    EnvLock lock;
    if (!lock.held())
        return LDAP_LOCK_ERROR;
    if (lookup(name) != nullptr)
        return LDAP_SUCCESS;
    if (setenv(name, value, 0) != 0)
        return LDAP_NO_MEMORY;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_putenv: %s=%s\n", name, value);
    return LDAP_SUCCESS;
}
