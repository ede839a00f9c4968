// Helpers shared by the converter engine's tests: environment and directory
// guards, files, and the shipped tables.
#ifndef QUV_TESTS_ICONV_SUPPORT_H
#define QUV_TESTS_ICONV_SUPPORT_H

#include <libiconv/internal.h>
#include <libiconv/ucv.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <unistd.h>
#include <vector>

namespace ucv_test {

using Bytes = std::vector<uint8_t>;

// Sets environment variables for the life of the guard and puts back what was
// there before. The engine is shut down on both sides, so each test starts it
// afresh under its own environment.
class Environment {
public:
    Environment() { ucv_term(); }
    ~Environment()
    {
        ucv_term();
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second)
                setenv(it->first.c_str(), it->second->c_str(), 1);
            else
                unsetenv(it->first.c_str());
        }
    }
    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;

    void set(const std::string &name, const std::string &value)
    {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string &name)
    {
        remember(name);
        unsetenv(name.c_str());
    }

private:
    void remember(const std::string &name)
    {
        const char *value = std::getenv(name.c_str());
        saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
    }
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A fresh directory, removed with everything in it at the end.
class TemporaryDirectory {
public:
    TemporaryDirectory()
    {
        char pattern[] = "/tmp/ucv-test-XXXXXX";
        const char *made = mkdtemp(pattern);
        path_ = made ? made : "";
    }
    ~TemporaryDirectory()
    {
        std::error_code ignored;
        if (!path_.empty())
            std::filesystem::remove_all(path_, ignored);
    }
    TemporaryDirectory(const TemporaryDirectory &) = delete;
    TemporaryDirectory &operator=(const TemporaryDirectory &) = delete;

    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Runs in another working directory for the life of the guard.
class WorkingDirectory {
public:
    explicit WorkingDirectory(const std::string &path) : saved_(std::filesystem::current_path())
    {
        std::filesystem::current_path(path);
    }
    ~WorkingDirectory()
    {
        std::error_code ignored;
        std::filesystem::current_path(saved_, ignored);
    }

private:
    std::filesystem::path saved_;
};

inline void write_file(const std::string &path, const std::string &text)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

inline void write_file(const std::string &path, const Bytes &bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

// The directory TISDIR names when the program starts (the build tree's
// tables), taken before any test changes the variable.
inline const std::string kShippedTisdir = [] {
    const char *value = std::getenv("TISDIR");
    return std::string(value && value[0] ? value : QUV_BINARY_DIR "/share");
}();

inline std::string shipped_tisdir()
{
    return kShippedTisdir;
}

inline Bytes shipped_table(const std::string &name)
{
    std::ifstream in(shipped_tisdir() + "/codeset/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string text_of(const Bytes &bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

inline Bytes bytes_of(const std::string &text)
{
    return Bytes(text.begin(), text.end());
}

} // namespace ucv_test

#endif
