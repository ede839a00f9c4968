// Code set names: normalisation, the aliases file and the locale's code set.
#include "internal.h"

#include "libdebug/files.h"
#include "libdebug/install.h"

#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <langinfo.h>
#include <locale.h>
#include <string_view>

namespace quv::ucv {

namespace {

// The aliases file holds lines of at most this many characters; a longer line
// is read in pieces of this length, as separate lines.
constexpr int kAliasLineLength = 127;

bool is_blank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// The code set name of the locale the environment selects. The process locale
// is left as it is: the locale is made aside with newlocale, read and freed.
void read_locale_codeset(char *out, size_t size)
{
    const char *name = nullptr;
    locale_t locale = newlocale(LC_ALL_MASK, "", static_cast<locale_t>(0));
    name = locale ? nl_langinfo_l(CODESET, locale) : nl_langinfo(CODESET);
    std::snprintf(out, size, "%s", name ? name : "");
    if (locale)
        freelocale(locale);
}

// Looks name up in the aliases file; on a match, writes the replacement to
// out, cut to size - 1 characters, and returns true. The first line whose first
// word equals the name decides; a second word must be ended by a blank or a
// line end to count.
bool find_alias(FILE *file, std::string_view name, char *out, size_t size)
{
    char line[kAliasLineLength + 1];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file)) {
        if (line[0] == '#')
            continue;
        std::string_view rest(line);
        size_t start = 0;
        while (start < rest.size() && is_blank(rest[start]))
            start++;
        size_t stop = start;
        while (stop < rest.size() && !is_blank(rest[stop]))
            stop++;
        if (rest.substr(start, stop - start) != name)
            continue;
        start = stop;
        while (start < rest.size() && is_blank(rest[start]))
            start++;
        stop = start;
        while (stop < rest.size() && !is_blank(rest[stop]))
            stop++;
        if (stop == start || stop == rest.size())
            continue;
        size_t length = std::min(stop - start, size - 1);
        std::memcpy(out, rest.data() + start, length);
        out[length] = 0;
        found = true;
    }
    return found;
}

} // namespace

LocaleCodesetSource locale_codeset_source = read_locale_codeset;

void locale_codeset(char *out, size_t size)
{
    locale_codeset_source(out, size);
}

const char *table_directory()
{
    if (const char *tisdir = std::getenv("TISDIR"))
        return tisdir;
    const char *home = std::getenv("OXR_LDAP_HOME");
    return home ? home : quv::configured_install_directory();
}

} // namespace quv::ucv

extern "C" int ucv_normalize_name(const char *name, char *out, size_t size)
{
    using namespace quv::ucv;
    if (size == 0 || !out)
        return 1;
    out[0] = 0;
    if (!name)
        return 0;

    // Upper case; "DOS", "WIN" and "OS" stand for the locale's code set.
    char upper[kNormalizedNameSize];
    size_t length = 0;
    for (const char *p = name; *p && length + 1 < sizeof upper; p++)
        upper[length++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
    upper[length] = 0;
    std::string_view view(upper, length);
    if (view == "DOS" || view == "WIN" || view == "OS") {
        char codeset[kNormalizedNameSize];
        locale_codeset(codeset, sizeof codeset);
        if (codeset[0] == 0)
            std::strcpy(codeset, "ISO88591");
        length = 0;
        for (const char *p = codeset; *p && length + 1 < sizeof upper; p++)
            upper[length++] = static_cast<char>(std::toupper(static_cast<unsigned char>(*p)));
        upper[length] = 0;
        view = std::string_view(upper, length);
    }

    // A leading "QUV" goes; only letters and digits stay.
    if (view.substr(0, 3) == "QUV")
        view.remove_prefix(3);
    char normalized[kNormalizedNameSize];
    size_t kept = 0;
    for (char c : view)
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            normalized[kept++] = c;
    normalized[kept] = 0;

    // The first readable aliases file may rename it.
    char alias[kNormalizedNameSize];
    bool renamed = false;
    const char *directory = table_directory();
    for (int candidate = 0; candidate < 3; candidate++) {
        char path[kMaxFilePath];
        int written;
        if (candidate == 2)
            written = std::snprintf(path, sizeof path, "aliases");
        else if (directory[0] == 0)
            continue;
        else if (candidate == 0)
            written = std::snprintf(path, sizeof path, "%s%ccodeset%caliases", directory, '/', '/');
        else
            written = std::snprintf(path, sizeof path, "%s%caliases", directory, '/');
        if (written < 0 || static_cast<size_t>(written) >= sizeof path)
            continue;
        FILE *file = quv::open_regular_stream(path);
        if (!file)
            continue;
        renamed = find_alias(file, std::string_view(normalized, kept), alias, sizeof alias);
        std::fclose(file);
        break;
    }
    const char *result = renamed ? alias : normalized;
    size_t result_length = std::min(std::strlen(result), size - 1);
    std::memcpy(out, result, result_length);
    out[result_length] = 0;
    return 0;
}
