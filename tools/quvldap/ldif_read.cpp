// Reading LDIF content and change records.
//
// The text is read through one cursor (m_rest) that only ever shrinks from
// the front; every line is a view into it, so no read passes its end.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <unordered_map>

#include "ldif.h"

namespace quvldap::ldif {

namespace {

// Turns LDIF text into records in layers: physical lines are cut from m_rest, joined into logical
// lines up to a blank line, split into name and value, and finally interpreted according to the
// changetype. All lines of a record are collected before the first is interpreted, so an error in
// parsing leaves the cursor at the following record and the caller can simply call next again.
// Splitting a line also decodes base64 and, where the options allow it, loads the file that a URL
// names. Names and keywords from the text are mostly compared without regard to case.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Attribute descriptions: a type (letters, digits, '-', or a numeric OID)
// and options after ';'.
bool isAttributeDescription(std::string_view name) {
    if (name.empty()) {
        return false;
    }
    for (const char c : name) {
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                             c == '-' || c == ';' || c == '.';
        if (!allowed) {
            return false;
        }
    }
    return true;
}

// Reads a regular file of at most maxBytes bytes.
bool readFile(const std::string& path, std::size_t maxBytes, std::string& bytes, std::string& why) {
    // O_NONBLOCK keeps the open from hanging on a FIFO without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one. Both kinds of file are then turned away by the
    // regular file test.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        why = std::strerror(errno);
        return false;
    }
    struct stat status {};
    // The checks use the open descriptor, not the path, so they apply to the very file that is
    // read even if the path is replaced meanwhile.
    bool ok = ::fstat(fd, &status) == 0;
    if (!ok || !S_ISREG(status.st_mode)) {
        why = ok ? "not a regular file" : std::strerror(errno);
        ::close(fd);
        return false;
    }
    // This refuses a large file before any of it is read. The loop below checks again, because the
    // file may grow after fstat.
    if (static_cast<unsigned long long>(status.st_size) > maxBytes) {
        why = "larger than " + std::to_string(maxBytes) + " bytes";
        ::close(fd);
        return false;
    }
    bytes.clear();
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            why = std::strerror(errno);
            ok = false;
            break;
        }
        if (got == 0) {
            break;
        }
        // The test comes before the append, so bytes never holds more than maxBytes. After a
        // failure it may still hold the part read so far, which the caller must not use.
        if (bytes.size() + static_cast<std::size_t>(got) > maxBytes) {
            why = "larger than " + std::to_string(maxBytes) + " bytes";
            ok = false;
            break;
        }
        bytes.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(fd);
    return ok;
}

}  // namespace

bool percentDecode(std::string_view text, std::string& out) {
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        // Both digits must exist, the second at i + 2. "%4" has size 2, so at i = 0 the test 2 >=
        // 2 rejects it, while "%41" passes.
        if (i + 2 >= text.size()) {
            return false;
        }
        int value = 0;
        for (int k = 1; k <= 2; ++k) {
            const char c = text[i + k];
            const int digit = c >= '0' && c <= '9'   ? c - '0'
                              : c >= 'a' && c <= 'f' ? c - 'a' + 10
                              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                     : -1;
            if (digit < 0) {
                return false;
            }
            // "%2F" gives 2, then 2 * 16 + 15 = 47, which is '/'.
            value = value * 16 + digit;
        }
        out += static_cast<char>(value);
        // Skips the two digits; the loop's own increment steps over the '%'.
        i += 2;
    }
    return true;
}

Reader::Reader(std::string_view text, ReaderOptions options) : m_rest(text), m_options(options) {}

bool Reader::nextPhysicalLine(std::string_view& line) {
    if (m_rest.empty()) {
        return false;
    }
    // A last line without a newline is still returned, since find then gives npos and substr takes
    // the rest. Text that ends in a newline yields no extra empty line.
    const std::size_t end = m_rest.find('\n');
    line = m_rest.substr(0, end);
    m_rest = end == std::string_view::npos ? std::string_view() : m_rest.substr(end + 1);
    // Dropping the '\r' makes a CRLF blank line empty, so it separates records just as a plain one
    // does.
    if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
    }
    ++m_lineNumber;
    return true;
}

// Gathers lines up to a blank line or the end of the text. Comments are dropped, even in the
// middle of a record, and a folded line is joined to the one before: "cn: ab" followed by " c"
// becomes "cn: abc". Each logical line keeps the number of its first physical line for error
// messages.
bool Reader::nextRecordLines(std::vector<Line>& lines) {
    lines.clear();
    bool inComment = false;
    std::string_view physical;
    while (nextPhysicalLine(physical)) {
        if (physical.empty()) {
            if (lines.empty() && !inComment) {
                continue;  // blank lines before a record
            }
            if (!lines.empty()) {
                return true;
            }
            // The blank line ends the comment, so an indented line after it no longer counts as
            // the comment's continuation.
            inComment = false;
            continue;
        }
        if (physical.front() == ' ') {
            // A continuation of a comment belongs to the comment.
            if (inComment) {
                continue;
            }
            if (lines.empty()) {
                lines.push_back({std::string(physical), m_lineNumber});  // reported by parse
            } else {
                // Only the one space that marks the fold is removed; further spaces belong to the
                // value.
                lines.back().text.append(physical.substr(1));
            }
            continue;
        }
        inComment = physical.front() == '#';
        if (!inComment) {
            lines.push_back({std::string(physical), m_lineNumber});
        }
    }
    // The last record needs no blank line after it.
    return !lines.empty();
}

// Splits at the first colon, and the character after it selects the form: "cn: Hi" is plain, "cn::
// SGk=" is base64 for the same value, and ":<" names a file. Spaces before the value are dropped,
// those at its end are kept, and "cn:" gives an empty value.
bool Reader::splitValue(const Line& line, std::string& name, std::string& value, Error& error) {
    const std::size_t colon = line.text.find(':');
    if (colon == std::string::npos) {
        error = {line.number, "a line without a colon: \"" + line.text.substr(0, 40) + "\""};
        return false;
    }
    name = line.text.substr(0, colon);
    if (!isAttributeDescription(name)) {
        error = {line.number, "\"" + name.substr(0, 40) + "\" is not an attribute name"};
        return false;
    }
    std::string_view rest = std::string_view(line.text).substr(colon + 1);
    char kind = ' ';
    if (!rest.empty() && (rest.front() == ':' || rest.front() == '<')) {
        kind = rest.front();
        rest.remove_prefix(1);
    }
    while (!rest.empty() && rest.front() == ' ') {
        rest.remove_prefix(1);
    }
    if (kind == ' ') {
        value.assign(rest);
        return true;
    }
    if (kind == ':') {
        if (!base64Decode(rest, value)) {
            error = {line.number, "the value of " + name + " is not valid base64"};
            return false;
        }
        return true;
    }
    // The option is tested before the URL is looked at, so without it no file is opened.
    if (!m_options.allowFileUrls) {
        error = {line.number, "the value of " + name + " names a URL; URL values are read only with --allow-file-urls"};
        return false;
    }
    constexpr std::string_view scheme = "file://";
    std::string path;
    if (rest.size() <= scheme.size() || !equalsIgnoringCase(rest.substr(0, scheme.size()), scheme) ||
        rest[scheme.size()] != '/' || !percentDecode(rest.substr(scheme.size()), path)) {
        error = {line.number, "the URL of " + name + " is not a file:// URL with an absolute path"};
        return false;
    }
    std::string why;
    if (!readFile(path, m_options.maxFileBytes, value, why)) {
        error = {line.number, "cannot read " + path + " for " + name + ": " + why};
        return false;
    }
    return true;
}

ReadStatus Reader::next(Record& record, Error& error) {
    std::vector<Line> lines;
    for (;;) {
        if (!nextRecordLines(lines)) {
            return ReadStatus::end;
        }
        // "version: 1" may stand before the first record, alone or on its first line.
        if (m_first) {
            // Cleared before the check, so a version line is recognised only at the start of the
            // text, and a bad one is reported once.
            m_first = false;
            std::string name, value;
            if (lines.front().text.rfind("version:", 0) == 0) {
                Error ignored;
                if (!splitValue(lines.front(), name, value, ignored) || value != "1") {
                    error = {lines.front().number, "only LDIF version 1 is supported"};
                    return ReadStatus::error;
                }
                // With the version line removed, the remaining lines form the first record. If it
                // stood alone, the loop collects the next group.
                lines.erase(lines.begin());
                if (lines.empty()) {
                    continue;
                }
            }
        }
        break;
    }
    // The caller may pass the same record again, and parse relies on the defaults, such as kind
    // being content when there is no changetype.
    record = Record();
    return parse(lines, record, error) ? ReadStatus::record : ReadStatus::error;
}

bool Reader::parse(const std::vector<Line>& lines, Record& record, Error& error) {
    std::string name, value;
    record.line = lines.front().number;
    // nextRecordLines stores no empty line, so front() is valid here.
    if (lines.front().text.front() == ' ') {
        error = {record.line, "a continuation line without a line before it"};
        return false;
    }
    if (!splitValue(lines.front(), name, value, error)) {
        return false;
    }
    if (!equalsIgnoringCase(name, "dn")) {
        error = {record.line, "a record must begin with \"dn:\", not \"" + name + ":\""};
        return false;
    }
    record.dn = value;
    std::size_t i = 1;
    if (i < lines.size() && lines[i].text.rfind("control:", 0) == 0) {
        error = {lines[i].number, "controls in change records are not supported"};
        return false;
    }
    // The line after the dn decides the kind. If it is not a changetype, i stays on it, and the
    // content loop splits it again as the first attribute.
    if (i < lines.size()) {
        if (!splitValue(lines[i], name, value, error)) {
            return false;
        }
        if (equalsIgnoringCase(name, "changetype")) {
            static const std::pair<std::string_view, RecordKind> kinds[] = {
                {"add", RecordKind::add},       {"delete", RecordKind::remove}, {"modify", RecordKind::modify},
                {"modrdn", RecordKind::rename}, {"moddn", RecordKind::rename},
            };
            bool known = false;
            for (const auto& [text, kind] : kinds) {
                if (equalsIgnoringCase(value, text)) {
                    record.kind = kind;
                    known = true;
                }
            }
            if (!known) {
                error = {lines[i].number, "unknown changetype \"" + value.substr(0, 40) + "\""};
                return false;
            }
            ++i;
        }
    }

    switch (record.kind) {
    case RecordKind::content:
    case RecordKind::add: {
        std::unordered_map<std::string, std::size_t> index;
        for (; i < lines.size(); ++i) {
            if (!splitValue(lines[i], name, value, error)) {
                return false;
            }
            // Values group under their attribute (names compare without
            // regard to case), found through an index so that an entry of
            // many attributes is read in linear time.
            std::string key = name;
            for (char& c : key) {
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            }
            // The proposed index is the position that a new attribute would get. For "cn: a", "sn:
            // b", "CN: c" the third line finds index 0, so cn holds a and c under the spelling
            // seen first.
            const auto [place, added] = index.try_emplace(std::move(key), record.attributes.size());
            if (added) {
                record.attributes.push_back(Attribute{name, {}});
            }
            // Moving from value is fine because splitValue sets it afresh for the next line.
            record.attributes[place->second].values.push_back(std::move(value));
        }
        if (record.attributes.empty()) {
            error = {record.line, "the entry " + record.dn + " has no attributes"};
            return false;
        }
        return true;
    }

    case RecordKind::remove:
        if (i < lines.size()) {
            error = {lines[i].number, "a delete record has nothing after its changetype"};
            return false;
        }
        return true;

    case RecordKind::rename: {
        bool haveNewRdn = false, haveDeleteOldRdn = false;
        for (; i < lines.size(); ++i) {
            if (!splitValue(lines[i], name, value, error)) {
                return false;
            }
            // The flags make each field acceptable once. A repeated field, or a deleteoldrdn other
            // than 0 or 1, falls through to the error at the end of the chain.
            if (equalsIgnoringCase(name, "newrdn") && !haveNewRdn) {
                record.newRdn = value;
                haveNewRdn = true;
            } else if (equalsIgnoringCase(name, "deleteoldrdn") && !haveDeleteOldRdn && (value == "0" || value == "1")) {
                record.deleteOldRdn = value == "1";
                haveDeleteOldRdn = true;
            } else if (equalsIgnoringCase(name, "newsuperior") && !record.newSuperior) {
                // An empty newsuperior is still stored, which keeps it distinct from an absent
                // one.
                record.newSuperior = value;
            } else {
                error = {lines[i].number, "unexpected \"" + name + ":\" in a rename record"};
                return false;
            }
        }
        if (!haveNewRdn || !haveDeleteOldRdn) {
            error = {record.line, "a rename record needs \"newrdn:\" and \"deleteoldrdn: 0\" or \"1\""};
            return false;
        }
        return true;
    }

    case RecordKind::modify:
        // Each pass reads one block: a line such as "replace: mail", its values, and a "-" line.
        while (i < lines.size()) {
            if (!splitValue(lines[i], name, value, error)) {
                return false;
            }
            static const std::pair<std::string_view, ModificationKind> kinds[] = {
                {"add", ModificationKind::add},
                {"delete", ModificationKind::remove},
                {"replace", ModificationKind::replace},
            };
            Modification modification;
            bool known = false;
            for (const auto& [text, kind] : kinds) {
                if (equalsIgnoringCase(name, text)) {
                    modification.kind = kind;
                    known = true;
                }
            }
            if (!known || !isAttributeDescription(value)) {
                error = {lines[i].number,
                         "expected \"add:\", \"delete:\" or \"replace:\" and an attribute name"};
                return false;
            }
            // Kept because i moves past the values before the block can be judged.
            const std::size_t blockLine = lines[i].number;
            modification.attribute.type = value;
            for (++i; i < lines.size() && lines[i].text != "-"; ++i) {
                if (!splitValue(lines[i], name, value, error)) {
                    return false;
                }
                // The whole description is compared, options included, so "cn;lang-en" does not
                // match a block for "cn".
                if (!equalsIgnoringCase(name, modification.attribute.type)) {
                    error = {lines[i].number, "a value of " + name + " in the block for " +
                                                  modification.attribute.type + " (a \"-\" line ends a block)"};
                    return false;
                }
                modification.attribute.values.push_back(std::move(value));
            }
            // The "-" may be missing after the last block, where the end of the record closes it.
            if (i < lines.size()) {
                ++i;  // the "-"
            }
            const std::size_t count = modification.attribute.values.size();
            // Delete and replace blocks may be empty: in LDAP, either one without values removes
            // the whole attribute.
            if (modification.kind == ModificationKind::add && count == 0) {
                error = {blockLine, "an add block needs at least one value"};
                return false;
            }
            record.modifications.push_back(std::move(modification));
        }
        if (record.modifications.empty()) {
            error = {record.line, "a modify record without modifications"};
            return false;
        }
        return true;
    }
    return true;
}

}  // namespace quvldap::ldif
