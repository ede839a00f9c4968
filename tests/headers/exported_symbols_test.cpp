// The shared library exports exactly a subset of the functions declared in
// the public headers: no C++ symbols, no internal helpers, no data. Functions
// declared but not yet built are allowed to be missing.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <string_view>

namespace {

// The names of the functions declared in include/*.h. Declarations keep the
// function's name on the line of their export macro, before the '('.
std::set<std::string> declared_functions(std::string &problems)
{
    std::set<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(QUV_SOURCE_DIR "/include")) {
        if (entry.path().extension() != ".h")
            continue;
        std::ifstream in(entry.path());
        for (std::string line; std::getline(in, line);) {
            std::string_view text(line);
            text.remove_prefix(std::min(text.find_first_not_of(" \t"), text.size()));
            if (!text.starts_with("LDAP_EXPORT ") && !text.starts_with("LBER_EXPORT "))
                continue;
            std::size_t paren = text.find('(');
            if (paren == std::string_view::npos) {
                problems += "no function name on: " + line + "\n";
                continue;
            }
            std::string_view head = text.substr(0, paren);
            while (!head.empty() && std::isspace(static_cast<unsigned char>(head.back())))
                head.remove_suffix(1);
            std::size_t start = head.size();
            while (start > 0 && (std::isalnum(static_cast<unsigned char>(head[start - 1])) ||
                                 head[start - 1] == '_'))
                --start;
            if (start == head.size())
                problems += "no function name on: " + line + "\n";
            else
                names.emplace(head.substr(start));
        }
    }
    return names;
}

// Symbols the toolchain or a sanitizer runtime adds to every shared library.
bool toolchain_symbol(const std::string &name)
{
    static const std::set<std::string> linker = {"_init", "_fini", "_edata", "_end",
                                                 "__bss_start"};
    if (linker.count(name) != 0)
        return true;
    // The linker defines each version node as an absolute symbol.
    if (std::string_view(name).starts_with("QUVLDAP_"))
        return true;
    if (!QUV_SANITIZED)
        return false;
    for (std::string_view prefix : {"__asan", "___asan", "__odr_asan", "__ubsan", "__lsan",
                                    "__tsan", "__sanitizer", "__sancov"}) {
        if (std::string_view(name).starts_with(prefix))
            return true;
    }
    return false;
}

TEST(ExportedSymbols, OnlyDeclaredFunctions)
{
    std::string problems;
    std::set<std::string> declared = declared_functions(problems);
    EXPECT_EQ(problems, "");
    ASSERT_GT(declared.size(), 150u);
    ASSERT_EQ(declared.count("ldap_init"), 1u);
    ASSERT_EQ(declared.count("ber_printf"), 1u);

    std::string command = "nm -D --defined-only '" QUV_SHARED_LIBRARY "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> exported;
    std::string unexpected;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        // "<address> <type> <name>[@version]"
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::size_t space = text.rfind(' ');
        if (space == std::string::npos)
            continue;
        std::string name = text.substr(space + 1);
        name = name.substr(0, name.find('@'));
        if (name.empty() || toolchain_symbol(name))
            continue;
        exported.insert(name);
        if (declared.count(name) == 0)
            unexpected += "  " + text + "\n";
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    // The trace and the texts are always built; an empty list would mean
    // that nm read nothing.
    EXPECT_EQ(exported.count("ldap_debug_print"), 1u);
    EXPECT_EQ(exported.count("ldap_err2string"), 1u);
    EXPECT_EQ(unexpected, "") << "exported but not declared in include/*.h:\n" << unexpected;
}

// Every exported function carries this library's version node, so that in a
// process that also holds another LDAP library (OpenLDAP's, loaded by
// libcurl), each library's references bind to its own functions.
TEST(ExportedSymbols, EveryFunctionHasTheLibrarysVersion)
{
    std::string command = "nm -D --defined-only '" QUV_SHARED_LIBRARY "'";
    FILE *pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string unversioned;
    int versioned = 0;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
            text.pop_back();
        std::size_t space = text.rfind(' ');
        if (space == std::string::npos)
            continue;
        std::string symbol = text.substr(space + 1);
        std::size_t at = symbol.find('@');
        std::string name = symbol.substr(0, at);
        if (name.empty() || toolchain_symbol(name))
            continue;
        if (at == std::string::npos || symbol.substr(at) != "@@QUVLDAP_6")
            unversioned += "  " + text + "\n";
        else
            versioned++;
    }
    ASSERT_EQ(pclose(pipe), 0) << command;
    EXPECT_GT(versioned, 150);
    EXPECT_EQ(unversioned, "") << "exported without the version node QUVLDAP_6:\n" << unversioned;
}

// docs/api.md lists every public function with the header that declares it,
// as a table row "| `name` | `header` |".
TEST(PublicFunctions, DocumentedWithTheirHeader)
{
    std::ifstream doc_file(QUV_SOURCE_DIR "/docs/api.md");
    ASSERT_TRUE(doc_file.good());
    std::string doc((std::istreambuf_iterator<char>(doc_file)), std::istreambuf_iterator<char>());
    std::string missing;
    for (const char *header : {"lber.h", "ldap.h"}) {
        std::ifstream in(std::string(QUV_SOURCE_DIR "/include/") + header);
        for (std::string line; std::getline(in, line);) {
            std::size_t start = line.find_first_not_of(" \t");
            if (start == std::string::npos ||
                (line.compare(start, 12, "LDAP_EXPORT ") != 0 && line.compare(start, 12, "LBER_EXPORT ") != 0))
                continue;
            std::size_t paren = line.find('(');
            if (paren == std::string::npos)
                continue;
            std::size_t end = line.find_last_not_of(" \t", paren - 1) + 1;
            std::size_t begin = end;
            while (begin > 0 && (std::isalnum(static_cast<unsigned char>(line[begin - 1])) || line[begin - 1] == '_'))
                --begin;
            std::string row = "| `" + line.substr(begin, end - begin) + "` | `" + header + "` |";
            if (doc.find(row) == std::string::npos)
                missing += "  " + row + "\n";
        }
    }
    EXPECT_EQ(missing, "") << "not listed in docs/api.md:\n" << missing;
}

} // namespace
