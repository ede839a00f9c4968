// Name normalisation and the aliases file.
#include "files.h"
#include "support.h"

#include <sys/stat.h>

#include <clocale>

namespace {

std::string normalized(const char *name)
{
    char out[64];
    EXPECT_EQ(ucv_normalize_name(name, out, sizeof out), 0);
    return out;
}

class Names : public ::testing::Test {
protected:
    void SetUp() override { environment_.set("TISDIR", ucv_test::shipped_tisdir()); }
    ucv_test::Environment environment_;
};

struct Spelling {
    const char *name;
    const char *normalized;
};

// With the shipped aliases file.
const Spelling kSpellings[] = {
    {"iso-8859-1", "ISO88591"},   {"ISO_8859-1", "ISO88591"},  {"QUVISO8859-1", "ISO88591"},
    {"ISO8859-15", "ISO885915"},  {"latin1", "ISO88591"},      {"ANSI_X3.4-1968", "ISO88591"},
    {"UTF-8", "UTF8"},            {"utf8", "UTF8"},            {"QUV437", "437"},
    {"IBM-437", "437"},           {"QUV-1252", "1252"},        {"windows-1252", "1252"},
    {"Shift-JIS", "SJIS"},        {"Shift_JIS", "SJIS"},       {"EUC-JP", "EUCJP"},
    {"KSC", "949"},               {"UHC", "949"},              {"GB2312", "EUCCN"},
    {"gb18030", "GB18030"},       {"IBM-930", "930"},          {"IBM037", "037"},
    {"cp1047", "1047"},           {"TIS-620", "TIS620"},       {"Big5", "BIG5"},
    {"no such name!", "NOSUCHNAME"},
};

TEST_F(Names, NormalisesSpellingsAndAliases)
{
    for (const Spelling &c : kSpellings)
        EXPECT_EQ(normalized(c.name), c.normalized) << c.name;
}

TEST_F(Names, SizeZeroAndCutting)
{
    char out[4] = "xyz";
    EXPECT_EQ(ucv_normalize_name("ISO-8859-1", out, 0), 1);
    EXPECT_STREQ(out, "xyz");
    EXPECT_EQ(ucv_normalize_name("ISO-8859-1", out, sizeof out), 0);
    EXPECT_STREQ(out, "ISO");
}

TEST_F(Names, OsDosAndWinMeanTheLocaleCodeset)
{
    std::string before = std::setlocale(LC_ALL, nullptr);
    environment_.unset("LANG");
    environment_.unset("LC_CTYPE");
    environment_.set("LC_ALL", "C.UTF-8");
    EXPECT_EQ(normalized("OS"), "UTF8");
    EXPECT_EQ(normalized("dos"), "UTF8");
    EXPECT_EQ(normalized("Win"), "UTF8");
    EXPECT_EQ(normalized("OS2"), "OS2");
    environment_.set("LC_ALL", "C");
    EXPECT_EQ(normalized("os"), "ISO88591"); // ANSI_X3.4-1968, through the aliases
    // The process locale is read aside, never changed.
    EXPECT_EQ(std::setlocale(LC_ALL, nullptr), before);
}

TEST_F(Names, EmptyLocaleCodesetMeansIso88591)
{
    auto saved = quv::ucv::locale_codeset_source;
    quv::ucv::locale_codeset_source = [](char *out, size_t size) {
        if (size)
            out[0] = 0;
    };
    EXPECT_EQ(normalized("OS"), "ISO88591");
    quv::ucv::locale_codeset_source = saved;
}

class Aliases : public ::testing::Test {
protected:
    void SetUp() override { environment_.set("TISDIR", directory_.path()); }
    ucv_test::Environment environment_;
    ucv_test::TemporaryDirectory directory_;
};

TEST_F(Aliases, FileRules)
{
    ucv_test::write_file(directory_ / "codeset/aliases",
                         "# COMMENT IGNORED\n"
                         "#FIRST COMMENTED\n"
                         "FIRST ONE extra words\n"
                         "FIRST TWO\n"
                         "  INDENTED\tTABBED \n"
                         "LONGNAME ABCDEFGHIJKLMNOPQRSTUVWXYZ\n"
                         "NOSECOND\n"
                         "LAST ATEND");
    EXPECT_EQ(normalized("comment"), "COMMENT");
    EXPECT_EQ(normalized("first"), "ONE");
    EXPECT_EQ(normalized("indented"), "TABBED");
    EXPECT_EQ(normalized("nosecond"), "NOSECOND");
    // A second word that ends the file without a line end is not taken.
    EXPECT_EQ(normalized("last"), "LAST");
    char out[6];
    ucv_normalize_name("longname", out, sizeof out);
    EXPECT_STREQ(out, "ABCDE");
}

TEST_F(Aliases, LongLinesAreReadIn127CharacterPieces)
{
    std::string filler(127 - 4, 'x');
    // The piece after the first 127 characters reads as a line of its own.
    ucv_test::write_file(directory_ / "codeset/aliases", "SKIP" + filler + "PIECE REPLACED\n");
    EXPECT_EQ(normalized("piece"), "REPLACED");
}

TEST_F(Aliases, FirstReadableFileDecides)
{
    ucv_test::write_file(directory_ / "aliases", "NAME FROMTISDIR\nOTHER FROMTISDIR\n");
    EXPECT_EQ(normalized("name"), "FROMTISDIR");
    ucv_test::write_file(directory_ / "codeset/aliases", "NAME FROMCODESET\n");
    EXPECT_EQ(normalized("name"), "FROMCODESET");
    // The first readable file decides even when it has no line for the name.
    EXPECT_EQ(normalized("other"), "OTHER");

    ucv_test::TemporaryDirectory current;
    ucv_test::write_file(current / "aliases", "NAME FROMCURRENT\n");
    ucv_test::WorkingDirectory here(current.path());
    environment_.set("TISDIR", "");
    EXPECT_EQ(normalized("name"), "FROMCURRENT");
    environment_.set("TISDIR", current / "nothing-here");
    EXPECT_EQ(normalized("name"), "FROMCURRENT");
}

TEST_F(Aliases, ANamedPipeIsNoAliasesFile)
{
    // The pipe stands first in the search order; it is passed over at once.
    ucv_test::write_file(directory_ / "aliases", "NAME FROMTISDIR\n");
    mkdir((directory_ / "codeset").c_str(), 0700);
    EXPECT_TRUE(quv::test::returns_without_blocking_on_fifo(
        directory_ / "codeset/aliases", [] { EXPECT_EQ(normalized("name"), "FROMTISDIR"); }));
}

} // namespace
