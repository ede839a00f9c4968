// The LDIF reader and writer of quvldap on their own: what each kind of
// record reads as, the line reported for each kind of bad record, folding.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ldif.h"

namespace {

using namespace quvldap::ldif;

// Reads every record of text; errors are listed as "LINE: MESSAGE".
std::vector<std::string> readAll(const std::string& text, std::vector<Record>& records, ReaderOptions options = {}) {
    Reader reader(text, options);
    std::vector<std::string> errors;
    // The bound keeps a reader that never reports the end from hanging the test. It also caps what
    // one call can collect at 1000 records and errors together.
    for (int guard = 0; guard < 1000; ++guard) {
        Record record;
        Error error;
        const ReadStatus status = reader.next(record, error);
        if (status == ReadStatus::end) break;
        // An error does not end the loop: the next call is expected to carry on behind the bad
        // record. Records are appended to the caller's vector, which is not cleared here.
        if (status == ReadStatus::error) {
            errors.push_back(std::to_string(error.line) + ": " + error.message);
        } else {
            records.push_back(record);
        }
    }
    return errors;
}

TEST(Ldif, WritesSafeStringsPlainAndEverythingElseInBase64) {
    // Base64 is expected for a leading space, colon or "<", a trailing space, a tab, a non-ASCII
    // byte and a NUL. In "a:b<c" the same characters stand further in and stay plain. userPassword
    // is encoded for its name alone, whatever its case or options. The NUL case gives its length,
    // 4, because a plain literal would end before the NUL.
    struct Case {
        std::string name, value, line;
    } cases[] = {
        {"cn", "plain text", "cn: plain text\n"},
        {"cn", "", "cn: \n"},
        {"cn", " leading space", "cn:: IGxlYWRpbmcgc3BhY2U=\n"},
        {"cn", ":colon", "cn:: OmNvbG9u\n"},
        {"cn", "<lt", "cn:: PGx0\n"},
        {"cn", "trailing ", "cn:: dHJhaWxpbmcg\n"},
        {"cn", "a:b<c", "cn: a:b<c\n"},
        {"cn", "tab\there", "cn:: dGFiCWhlcmU=\n"},
        {"cn", "\xc3\xa4", "cn:: w6Q=\n"},
        {"cn", std::string("nul\0", 4), "cn:: bnVsAA==\n"},
        {"userPassword", "secret", "userPassword:: c2VjcmV0\n"},
        {"USERPASSWORD;x-opt", "s", "USERPASSWORD;x-opt:: cw==\n"},
    };
    for (const Case& c : cases) {
        std::string out;
        // Every line in the table is shorter than 76 characters, so folding plays no part here.
        appendLine(out, c.name, c.value, 76);
        EXPECT_EQ(out, c.line) << c.value;
        std::string decoded;
        const std::size_t colon = c.line.find(":: ");
        if (colon != std::string::npos) {
            // Cuts out the text between ":: " and the final newline. For "cn:: PGx0\n", 10
            // characters with the colon at 2, that is 4 characters from position 5, "PGx0", which
            // decodes to "<lt".
            ASSERT_TRUE(base64Decode(c.line.substr(colon + 3, c.line.size() - colon - 4), decoded));
            EXPECT_EQ(decoded, c.value);
        }
    }
}

TEST(Ldif, FoldsAtTheWidthAndReadsFoldedLinesBack) {
    // With "description: " in front the line has 213 characters, so at a width of 76 it must be
    // folded.
    const std::string value(200, 'x');
    std::string out;
    appendLine(out, "description", value, 76);
    std::size_t start = 0;
    for (std::size_t end; (end = out.find('\n', start)) != std::string::npos; start = end + 1) {
        // The length leaves out the newline but counts the leading space of a continuation line,
        // so that space has to fit in the 76 too.
        EXPECT_LE(end - start, 76u);
        if (start > 0) {
            EXPECT_EQ(out[start], ' ');
        }
    }
    std::vector<Record> records;
    // The "dn:" line is needed because a record must begin with one. Getting all 200 characters
    // back shows that the folding spaces are not taken into the value.
    EXPECT_TRUE(readAll("dn: cn=x\n" + out, records).empty());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].attributes.at(0).values.at(0), value);
}

TEST(Ldif, ReadsEveryKindOfRecord) {
    // The text mixes in what must not disturb the reader: a version line, a folded comment,
    // several blank lines in a row, a base64 dn, and one record with CRLF line ends. The last
    // modify block ends at the blank line without a closing "-".
    const std::string text =
        "version: 1\n"
        "# a comment\n"
        "#  continued\n"
        "dn: cn=a,o=x\n"
        "cn: a\n"
        "cn:: Yg==\n"
        "objectClass: person\n"
        "\n\n"
        "dn:: Y249YixvPXg=\n"
        "changetype: add\n"
        "cn: b\n"
        "\n"
        "dn: cn=c,o=x\r\n"
        "changetype: modify\r\n"
        "add: mail\r\n"
        "mail: c@x\r\n"
        "-\r\n"
        "replace: sn\r\n"
        "sn: C\r\n"
        "-\r\n"
        "delete: description\r\n"
        "\r\n"
        "dn: cn=d,o=x\n"
        "changetype: delete\n"
        "\n"
        "dn: cn=e,o=x\n"
        "changetype: modrdn\n"
        "newrdn: cn=f\n"
        "deleteoldrdn: 1\n"
        "newsuperior: o=y\n";
    std::vector<Record> records;
    EXPECT_EQ(readAll(text, records), std::vector<std::string>{});
    ASSERT_EQ(records.size(), 5u);
    EXPECT_EQ(records[0].kind, RecordKind::content);
    // A record's line is that of its "dn:": the version line and the two comment lines come first,
    // which makes it 4.
    EXPECT_EQ(records[0].line, 4u);
    ASSERT_EQ(records[0].attributes.size(), 2u);
    // Plain and base64 lines of one attribute gather under a single entry in file order; "Yg==" is
    // "b". With objectClass that makes two attributes.
    EXPECT_EQ(records[0].attributes[0].values, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(records[1].kind, RecordKind::add);
    EXPECT_EQ(records[1].dn, "cn=b,o=x");
    EXPECT_EQ(records[2].kind, RecordKind::modify);
    ASSERT_EQ(records[2].modifications.size(), 3u);
    EXPECT_EQ(records[2].modifications[0].kind, ModificationKind::add);
    EXPECT_EQ(records[2].modifications[1].kind, ModificationKind::replace);
    EXPECT_EQ(records[2].modifications[2].kind, ModificationKind::remove);
    // A delete block without values is valid, unlike an add block, which is refused when empty.
    EXPECT_TRUE(records[2].modifications[2].attribute.values.empty());
    EXPECT_EQ(records[3].kind, RecordKind::remove);
    EXPECT_EQ(records[4].kind, RecordKind::rename);
    EXPECT_EQ(records[4].newRdn, "cn=f");
    EXPECT_TRUE(records[4].deleteOldRdn);
    EXPECT_EQ(records[4].newSuperior.value_or(""), "o=y");
}

TEST(Ldif, ReportsTheLineOfEachBadRecordAndGoesOn) {
    struct Case {
        std::string record;
        std::string error;  // "LINE: beginning of the message", the record starting on line 2
    } cases[] = {
        {"cn: no dn\n", "2: a record must begin with \"dn:\""},
        {"dn: cn=x\nno colon here\n", "3: a line without a colon"},
        {"dn: cn=x\nbad name!: v\n", "3: \"bad name!\" is not an attribute name"},
        {"dn: cn=x\ncn:: not*base64\n", "3: the value of cn is not valid base64"},
        {"dn: cn=x\n", "2: the entry cn=x has no attributes"},
        {"dn: cn=x\nchangetype: frob\n", "3: unknown changetype"},
        {"dn: cn=x\nchangetype: delete\ncn: x\n", "4: a delete record has nothing after"},
        {"dn: cn=x\nchangetype: modrdn\nnewrdn: cn=y\n", "2: a rename record needs"},
        {"dn: cn=x\nchangetype: modify\nfrob: cn\n", "4: expected \"add:\""},
        {"dn: cn=x\nchangetype: modify\nadd: cn\nsn: y\n", "5: a value of sn in the block for cn"},
        {"dn: cn=x\nchangetype: modify\nadd: cn\n-\n", "4: an add block needs at least one value"},
        {"dn: cn=x\nchangetype: modify\n", "2: a modify record without modifications"},
        {"dn: cn=x\ncontrol: 1.2.3\nchangetype: delete\n", "3: controls in change records are not supported"},
        {"dn: cn=x\njpegPhoto:< file:///etc/hostname\n", "3: the value of jpegPhoto names a URL"},
    };
    for (const Case& c : cases) {
        // A good record before and after the bad one.
        const std::string text = "dn: cn=first\ncn: first\n\n" + c.record + "\ndn: cn=last\ncn: last\n";
        std::vector<Record> records;
        const std::vector<std::string> errors = readAll(text, records);
        // Exactly one error means that the rest of a bad record is skipped and not reported again
        // as a record without a dn.
        ASSERT_EQ(errors.size(), 1u) << c.record;
        const std::string expected = std::to_string(std::stoul(c.error) + 2) + c.error.substr(c.error.find(':'));
        // rfind from position 0 can match only at the start, so this compares the beginning of the
        // message and leaves its ending free.
        EXPECT_EQ(errors[0].rfind(expected, 0), 0u) << errors[0] << " <> " << expected;
        ASSERT_EQ(records.size(), 2u) << c.record;
        EXPECT_EQ(records[1].dn, "cn=last");
    }
}

TEST(Ldif, ReadsFileUrlsOnlyWhenAsked) {
    const std::string path = ::testing::TempDir() + "/quvldap-ldif-value";
    {
        // The inner scope closes the stream, so the bytes are in the file before the reader opens
        // it.
        std::ofstream out(path, std::ios::binary);
        // The length is given because the value holds a NUL; the check below needs all 4 bytes
        // back.
        out << std::string("\x01\x02\0z", 4);
    }
    ReaderOptions options;
    // With default options a value given by URL is an error, as the table of bad records above
    // expects for jpegPhoto.
    options.allowFileUrls = true;
    std::vector<Record> records;
    EXPECT_TRUE(readAll("dn: cn=x\njpegPhoto:< file://" + path + "\n", records, options).empty());
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].attributes[0].values[0], std::string("\x01\x02\0z", 4));
    // Even with file URLs allowed, another scheme, a missing file and a directory must each give
    // one error.
    for (const std::string url : {"http://example.org/x", "file:///nonexistent/file", "file:///"}) {
        // readAll appends, so the vector shared by the rounds is emptied first.
        records.clear();
        const auto errors = readAll("dn: cn=x\njpegPhoto:< " + url + "\n", records, options);
        EXPECT_EQ(errors.size(), 1u) << url;
    }
}

}  // namespace
