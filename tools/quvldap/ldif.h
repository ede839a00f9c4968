// LDIF (RFC 2849): writing entries and reading content and change records.
//
// The writer produces what ldapsearch -LLL writes: "name: value" for a safe
// string, "name:: base64" for every other value (non-ASCII text, control
// characters, a leading space, colon or '<', a trailing space) and for
// password values, lines folded at a given width. The reader takes a whole
// LDIF text through a bounded cursor and hands out one record at a time; a
// bad record is reported with its line number and skipped, so that the
// caller decides whether to go on.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quvldap::ldif {

// True when a value may be written after "name: " as it is.
bool isSafeString(std::string_view value);
// True when values of the attribute description are always written in base64
// (passwords, as ldapsearch does), whatever they hold.
bool alwaysBase64(std::string_view attribute);

std::string base64Encode(std::string_view bytes);
// Decodes base64 text (no white space inside); false for anything else.
bool base64Decode(std::string_view text, std::string& bytes);

// Undoes the "%XX" escapes of a URL's path into out; false on a malformed
// escape.
bool percentDecode(std::string_view text, std::string& out);

// Appends "name: value\n" or "name:: base64\n", folded so that no line is
// longer than width columns (continuation lines begin with one space);
// width 0 or 1 does not fold.
void appendLine(std::string& out, std::string_view name, std::string_view value,
                std::size_t width);

struct Attribute {
    std::string type;
    std::vector<std::string> values;
};

enum class ModificationKind { add, remove, replace };

struct Modification {
    ModificationKind kind = ModificationKind::add;
    Attribute attribute;
};

enum class RecordKind { content, add, remove, modify, rename };

struct Record {
    RecordKind kind = RecordKind::content;
    std::size_t line = 0;  // the line of the record's "dn:"
    std::string dn;
    std::vector<Attribute> attributes;        // content and add: attributes in order of appearance
    std::vector<Modification> modifications;  // modify
    std::string newRdn;                       // rename
    bool deleteOldRdn = false;
    std::optional<std::string> newSuperior;
};

struct Error {
    std::size_t line = 0;
    std::string message;
};

struct ReaderOptions {
    // ":<" values name files (file:// URLs) that are read only when this is set.
    bool allowFileUrls = false;
    // The largest file a ":<" URL may name.
    std::size_t maxFileBytes = 64 * 1024 * 1024;
};

enum class ReadStatus { record, end, error };

// Reads records from an LDIF text that outlives the reader.
class Reader {
public:
    Reader(std::string_view text, ReaderOptions options = {});

    // The next record, the end of the text, or an error for a bad record
    // (after which the reader stands at the record that follows it).
    ReadStatus next(Record& record, Error& error);

private:
    // One logical line: continuation lines joined, its first physical line number.
    struct Line {
        std::string text;
        std::size_t number = 0;
    };
    // Collects the logical lines of the next record; false at the end of the text.
    bool nextRecordLines(std::vector<Line>& lines);
    bool nextPhysicalLine(std::string_view& line);
    bool parse(const std::vector<Line>& lines, Record& record, Error& error);
    bool splitValue(const Line& line, std::string& name, std::string& value, Error& error);

    std::string_view m_rest;
    std::size_t m_lineNumber = 0;
    bool m_first = true;
    ReaderOptions m_options;
};

}  // namespace quvldap::ldif
