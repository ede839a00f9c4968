// NLSPATH and TISDIR, set by the engine on request.
//
// putenv keeps the string it is given, so the engine allocates each one and
// remembers the last it handed over for each variable. A string is freed only
// once the environment no longer holds it: after it was replaced, or at
// ucv_term when the variable has been set otherwise since. One still in the
// environment at ucv_term stays there and stays remembered, to be freed by a
// later setter or ucv_term once it has been replaced.
#include "internal.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

extern char **environ;

namespace {

std::mutex environment_lock;
char *nlspath_string = nullptr;
char *tisdir_string = nullptr;

bool held_by_environment(const char *string)
{
    for (char **entry = environ; entry && *entry; entry++)
        if (*entry == string)
            return true;
    return false;
}

// Frees and forgets *stored unless the environment still holds it.
void release(char *&stored)
{
    if (stored && !held_by_environment(stored)) {
        std::free(stored);
        stored = nullptr;
    }
}

// Hands "name=value" (value made of the parts) to the environment.
int put(char *&stored, const char *name, const char *first, const char *second, const char *third)
{
    if (!first)
        return -1;
    size_t size = std::strlen(name) + 1 + std::strlen(first) + std::strlen(second) + std::strlen(third) + 1;
    char *string = static_cast<char *>(std::malloc(size));
    if (!string)
        return -1;
    std::snprintf(string, size, "%s=%s%s%s", name, first, second, third);
    if (putenv(string) != 0) {
        std::free(string);
        return -1;
    }
    // The string replaced has left the environment with this call.
    release(stored);
    stored = string;
    return 0;
}

const char *value_or_empty(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

} // namespace

namespace quv::ucv {

void release_environment_strings()
{
    std::lock_guard<std::mutex> lock(environment_lock);
    release(nlspath_string);
    release(tisdir_string);
}

} // namespace quv::ucv

extern "C" {

int ucv_set_nlspath(const char *value)
{
    std::lock_guard<std::mutex> lock(environment_lock);
    return put(nlspath_string, "NLSPATH", value, "", "");
}

// The value goes in front of the current NLSPATH: "NLSPATH=%s%s%s" with the
// value, ':' and the current value.
int ucv_add_nlspath(const char *value)
{
    std::lock_guard<std::mutex> lock(environment_lock);
    return put(nlspath_string, "NLSPATH", value, ":", value_or_empty("NLSPATH"));
}

const char *ucv_nlspath(void)
{
    return value_or_empty("NLSPATH");
}

int ucv_set_tisdir(const char *value)
{
    std::lock_guard<std::mutex> lock(environment_lock);
    return put(tisdir_string, "TISDIR", value, "", "");
}

const char *ucv_tisdir(void)
{
    return value_or_empty("TISDIR");
}

} // extern "C"
