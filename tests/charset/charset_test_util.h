// Helpers of the code-page tests: a clean code-page state for every test,
// variables set for the length of a test, and the trace of a test captured
// in a file.
#ifndef QUV_TESTS_CHARSET_TEST_UTIL_H
#define QUV_TESTS_CHARSET_TEST_UTIL_H

#include <ldap.h>

#include <libldap/charset.h>

#include <gtest/gtest.h>

#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define CHARSET_TEST_LEAK_CHECK 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CHARSET_TEST_LEAK_CHECK 1
#endif
#endif
#ifdef CHARSET_TEST_LEAK_CHECK
#include <sanitizer/lsan_interface.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace charset_test {

// The variables the code-page layer reads.
inline const char *const kVariables[] = {"LDAP_CODEPAGE", "LDAP_USE_UNICODE", "LDAP_BACKSLASH"};

// The library hands its changes of the environment to putenv, and the
// environment keeps those strings for good. A test that takes the variable
// away again drops the string deliberately; the leak checker is told so.
inline void drop_environment_string(const char *name)
{
#ifdef CHARSET_TEST_LEAK_CHECK
    size_t n = std::strlen(name);
    for (char **entry = environ; entry != nullptr && *entry != nullptr; entry++)
        if (std::strncmp(*entry, name, n) == 0 && (*entry)[n] == '=')
            __lsan_ignore_object(*entry);
#else
    (void)name;
#endif
}

// Sets (or, with nullopt, unsets) a variable and puts the old value back at
// the end of the scope.
class ScopedVariable {
public:
    ScopedVariable(const char *name, std::optional<std::string> value) : name_(name)
    {
        if (const char *old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value->c_str(), 1);
        else
            unsetenv(name);
    }
    ~ScopedVariable()
    {
        drop_environment_string(name_.c_str());
        if (old_)
            setenv(name_.c_str(), old_->c_str(), 1);
        else
            unsetenv(name_.c_str());
    }
    ScopedVariable(const ScopedVariable &) = delete;
    ScopedVariable &operator=(const ScopedVariable &) = delete;

private:
    std::string name_;
    std::optional<std::string> old_;
};

// Every test starts as a process that has translated nothing, with none of
// the code-page variables set.
class CodePageTest : public testing::Test {
protected:
    void SetUp() override
    {
        for (const char *name : kVariables)
            unsetenv(name);
        quv::charset::reset_for_tests();
    }
    void TearDown() override
    {
        for (const char *name : kVariables)
            unsetenv(name);
        quv::charset::reset_for_tests();
    }
};

// The trace of a scope, written to a file of its own at the given level.
class TraceCapture {
public:
    explicit TraceCapture(int level = 0xFFFF)
    {
        char name[] = "/tmp/charset-trace-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path_ = name;
        ldap_debug_time_init();
        ldap_set_debug_file(path_.c_str());
        ldap_set_debug_level(level);
    }
    ~TraceCapture()
    {
        ldap_set_debug_level(0);
        ldap_set_debug_file("stderr");
        unlink(path_.c_str());
    }
    TraceCapture(const TraceCapture &) = delete;
    TraceCapture &operator=(const TraceCapture &) = delete;

    std::string text() const
    {
        std::ifstream file(path_, std::ios::binary);
        std::stringstream contents;
        contents << file.rdbuf();
        return contents.str();
    }
    bool contains(const std::string &piece) const { return text().find(piece) != std::string::npos; }

private:
    std::string path_;
};

// A translation through one of the application functions, with room for
// room bytes.
struct Translation {
    int rc;
    std::string out;
    size_t inleft;
    size_t outleft;
};

using XlateFunction = int (*)(const char *, size_t *, char *, size_t *);

inline Translation run(XlateFunction function, const std::string &in, size_t room = 0)
{
    if (room == 0)
        room = 4 * in.size() + 16;
    std::vector<char> out(room + 1, '\x5A');
    size_t inleft = in.size();
    size_t outleft = room;
    int rc = function(in.data(), &inleft, out.data(), &outleft);
    return {rc, std::string(out.data(), room - outleft), inleft, outleft};
}

inline std::string hex(const std::string &bytes)
{
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (unsigned char c : bytes) {
        if (!text.empty())
            text += ' ';
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

inline std::string local_codepage()
{
    char *name = ldap_get_local_codepage();
    std::string text = name != nullptr ? name : "(none)";
    std::free(name);
    return text;
}

} // namespace charset_test

#endif
