// Opening code sets: the table search path, link files, path names, copies,
// start-up and the default objects, and the environment setters.
#include "support.h"

#include <ldap.h>

#include <thread>

namespace {

using ucv_test::Bytes;

class Open : public ::testing::Test {
protected:
    void SetUp() override
    {
        table_ = ucv_test::shipped_table("ISO88591");
        ASSERT_GT(table_.size(), quv::ucv_layout::kHeaderSize);
        environment_.set("TISDIR", directory_.path());
        environment_.unset("BINDIR");
        environment_.unset("TIS_CODESET");
    }

    // Writes the ISO88591 table under another name.
    void write_table(const std::string &path) { ucv_test::write_file(path, table_); }

    // The path of the table an object was loaded from shows in its name only
    // when we rename the code set inside the file.
    void write_named_table(const std::string &path, const char *name)
    {
        Bytes table = table_;
        std::memset(&table[quv::ucv_layout::kName], 0, 16);
        std::memcpy(&table[quv::ucv_layout::kName], name, std::strlen(name));
        ucv_test::write_file(path, table);
    }

    std::string opened_name(const char *name)
    {
        UcvCodeset *codeset = ucv_open(name);
        if (!codeset)
            return "(none)";
        std::string result = ucv_name(codeset);
        ucv_close(codeset);
        return result;
    }

    ucv_test::Environment environment_;
    ucv_test::TemporaryDirectory directory_;
    Bytes table_;
};

TEST_F(Open, SearchPathOrder)
{
    ucv_test::TemporaryDirectory bin;
    ucv_test::TemporaryDirectory current;
    ucv_test::WorkingDirectory here(current.path());
    std::filesystem::create_directories(bin / "bin");
    environment_.set("BINDIR", bin / "bin");
    write_named_table(current / "TESTSET", "CURRENT");
    EXPECT_EQ(opened_name("testset"), "CURRENT");
    write_named_table(bin / "generic/codeset/TESTSET", "BINDIR");
    EXPECT_EQ(opened_name("testset"), "BINDIR");
    write_named_table(directory_ / "TESTSET", "TISDIR");
    EXPECT_EQ(opened_name("testset"), "TISDIR");
    write_named_table(directory_ / "codeset/TESTSET", "CODESET");
    EXPECT_EQ(opened_name("testset"), "CODESET");
    // Empty variables are skipped.
    environment_.set("TISDIR", "");
    environment_.set("BINDIR", "");
    EXPECT_EQ(opened_name("testset"), "CURRENT");
    EXPECT_EQ(opened_name("missing"), "(none)");
    // Only a regular file counts as found.
    environment_.set("TISDIR", directory_.path());
    std::filesystem::create_directories(directory_ / "codeset/DIRSET");
    write_named_table(directory_ / "DIRSET", "TISDIR");
    EXPECT_EQ(opened_name("dirset"), "TISDIR");
}

TEST_F(Open, PathsLongerThan254AreSkipped)
{
    // TISDIR + "/codeset/" + name is 255 characters: skipped, so the table in
    // TISDIR itself (254) is found.
    std::string deep = directory_.path();
    while (deep.size() < 240)
        deep += "/d";
    std::string name = std::string(254 - deep.size() - 1, 'N');
    environment_.set("TISDIR", deep);
    write_named_table(deep + "/codeset/" + name, "TOO LONG");
    write_named_table(deep + "/" + name, "FITS");
    EXPECT_EQ(opened_name(name.c_str()), "FITS");
    std::string longer = name + "N";
    write_named_table(deep + "/" + longer, "FITS");
    EXPECT_EQ(opened_name(longer.c_str()), "(none)");
}

TEST_F(Open, LinksAreFollowedUpToFour)
{
    write_table(directory_ / "codeset/TARGET");
    ucv_test::write_file(directory_ / "codeset/LINK1", std::string(" TAR\tGET\r\n"));
    EXPECT_EQ(opened_name("link1"), "ISO88591");
    ucv_test::write_file(directory_ / "codeset/LINK2", std::string("LINK1\n"));
    ucv_test::write_file(directory_ / "codeset/LINK3", std::string("LINK2\n"));
    ucv_test::write_file(directory_ / "codeset/LINK4", std::string("LINK3"));
    EXPECT_EQ(opened_name("link4"), "ISO88591");
    ucv_test::write_file(directory_ / "codeset/LINK5", std::string("LINK4\n"));
    EXPECT_EQ(opened_name("link5"), "(none)");
    // A link names a file of its own directory only.
    ucv_test::write_file(directory_ / "codeset/ESCAPE", "../codeset/TARGET\n");
    EXPECT_EQ(opened_name("escape"), "(none)");
    ucv_test::write_file(directory_ / "codeset/EMPTY", std::string(" \n"));
    EXPECT_EQ(opened_name("empty"), "(none)");
    // A link leads within the directory where it was found, not along the
    // search path.
    write_table(directory_ / "ELSEWHERE");
    ucv_test::write_file(directory_ / "codeset/AWAY", std::string("ELSEWHERE\n"));
    EXPECT_EQ(opened_name("away"), "(none)");
}

TEST_F(Open, PathNamesAreOpenedAsTheyAre)
{
    write_table(directory_ / "sub/table.ucv");
    ucv_test::write_file(directory_ / "sub/link", std::string("table.ucv\n"));
    std::string path = directory_ / "sub/link";
    EXPECT_EQ(opened_name(path.c_str()), "ISO88591");
    std::string missing = directory_ / "sub/none";
    EXPECT_EQ(opened_name(missing.c_str()), "(none)");
    EXPECT_EQ(opened_name(directory_.path().c_str()), "(none)");
}

TEST_F(Open, UnsetTisdirMeansTheInstallationDirectory)
{
    environment_.unset("TISDIR");
    environment_.set("OXR_LDAP_HOME", directory_.path());
    write_table(directory_ / "codeset/HOMESET");
    EXPECT_EQ(opened_name("homeset"), "ISO88591");
    // A TISDIR that is set but empty is skipped, not replaced.
    environment_.set("TISDIR", "");
    EXPECT_EQ(opened_name("homeset"), "(none)");
}

TEST_F(Open, TracesWhatItOpens)
{
    std::string trace = directory_ / "trace.log";
    ASSERT_EQ(ldap_set_debug_file(trace.c_str()), 0);
    ldap_set_debug_level(0xFFFF);
    write_table(directory_ / "codeset/TRACED");
    EXPECT_EQ(opened_name("traced"), "ISO88591");
    EXPECT_EQ(opened_name("untraced"), "(none)");
    ldap_set_debug_level(0);
    ldap_set_debug_file("stderr");
    std::ifstream in(trace);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find("ucv_open: loaded " + directory_.path() + "/codeset/TRACED"), std::string::npos) << text;
    EXPECT_NE(text.find("ucv_open: no table for UNTRACED"), std::string::npos) << text;
}

TEST_F(Open, Utf8IsBuiltIn)
{
    UcvCodeset *codeset = ucv_open("utf-8");
    ASSERT_NE(codeset, nullptr);
    EXPECT_STREQ(ucv_name(codeset), "UTF8");
    uint32_t size = 1;
    EXPECT_EQ(ucv_get_table(codeset, &size), nullptr);
    EXPECT_EQ(size, 0u);
    ucv_close(codeset); // never freed
    EXPECT_EQ(ucv_open("utf-8"), codeset);
    EXPECT_EQ(ucv_open(""), nullptr);
    EXPECT_EQ(ucv_open(nullptr), nullptr);
    EXPECT_EQ(ucv_open("-"), nullptr);
}

TEST_F(Open, CopiesShareTheTable)
{
    write_table(directory_ / "codeset/ISO88591");
    UcvCodeset *original = ucv_open("ISO88591");
    ASSERT_NE(original, nullptr);
    UcvCodeset *copy = ucv_copy(original);
    ASSERT_NE(copy, nullptr);
    uint32_t size = 0;
    const unsigned char *table = ucv_get_table(original, &size);
    EXPECT_EQ(size, table_.size());
    EXPECT_EQ(ucv_get_table(copy, nullptr), table);
    // The copy keeps the table alive when the original goes first.
    ucv_close(original);
    char out[4];
    EXPECT_EQ(ucv_from_utf8(copy, "\u00e9", -1, out, sizeof out), 1);
    EXPECT_EQ(static_cast<uint8_t>(out[0]), 0xE9);
    ucv_close(copy);
}

TEST_F(Open, StartUpTakesTisCodeset)
{
    environment_.set("TISDIR", ucv_test::shipped_tisdir());
    environment_.set("TIS_CODESET", "EUC-JP");
    EXPECT_STREQ(ucv_name(ucv_default()), "EUCJP");
    ucv_term();
    // Unset or empty: the locale's code set.
    environment_.set("TIS_CODESET", "");
    environment_.set("LC_ALL", "C");
    EXPECT_STREQ(ucv_name(ucv_default()), "ISO88591");
    ucv_term();
    environment_.unset("TIS_CODESET");
    environment_.set("LC_ALL", "C.UTF-8");
    EXPECT_STREQ(ucv_name(ucv_default()), "UTF8");
}

TEST_F(Open, StartUpFallsBackToDefaultThenBuiltIn)
{
    environment_.set("TIS_CODESET", "NOSUCHSET");
    EXPECT_STREQ(ucv_name(nullptr), "OS");
    ucv_term();
    write_table(directory_ / "codeset/DEFAULT");
    EXPECT_STREQ(ucv_name(nullptr), "ISO88591");
}

TEST_F(Open, ThreadsMeetingAtStartUpShareOneDefault)
{
    environment_.set("TISDIR", ucv_test::shipped_tisdir());
    environment_.set("TIS_CODESET", "SJIS");
    std::vector<UcvCodeset *> seen(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < seen.size(); i++)
        threads.emplace_back([&seen, i] { seen[i] = ucv_default(); });
    for (std::thread &thread : threads)
        thread.join();
    for (UcvCodeset *codeset : seen)
        EXPECT_EQ(codeset, seen[0]);
    EXPECT_STREQ(ucv_name(seen[0]), "SJIS");
}

TEST_F(Open, DefaultSlot)
{
    write_table(directory_ / "codeset/ISO88591");
    environment_.set("TIS_CODESET", "ISO88591");
    UcvCodeset *made = ucv_default();
    EXPECT_STREQ(ucv_name(made), "ISO88591");
    UcvCodeset *other = ucv_open("UTF8");
    ucv_set_default(other);
    EXPECT_EQ(ucv_default(), other);
    ucv_set_default(nullptr);
    EXPECT_STREQ(ucv_name(ucv_default()), "OS");
    // Closing the current default puts the built-in object back.
    UcvCodeset *mine = ucv_open("ISO88591");
    ucv_set_default(mine);
    EXPECT_EQ(ucv_default(), mine);
    ucv_close(mine);
    EXPECT_STREQ(ucv_name(ucv_default()), "OS");
    ucv_close(made);
    ucv_term();
}

TEST_F(Open, LinkTextIsConvertedToTheDefaultCodeset)
{
    write_table(directory_ / "codeset/ISO88591");
    write_table(directory_ / "codeset/T\xe9");
    ucv_test::write_file(directory_ / "codeset/LINK", std::string("T\u00e9\n"));
    environment_.set("TIS_CODESET", "ISO88591");
    EXPECT_EQ(opened_name("LINK"), "ISO88591");
}

TEST(Environment, Setters)
{
    ucv_test::Environment environment;
    environment.unset("NLSPATH");
    EXPECT_STREQ(ucv_nlspath(), "");
    EXPECT_EQ(ucv_set_nlspath("/a/%N"), 0);
    EXPECT_STREQ(ucv_nlspath(), "/a/%N");
    EXPECT_EQ(ucv_add_nlspath("/b/%N"), 0);
    EXPECT_STREQ(ucv_nlspath(), "/b/%N:/a/%N");
    EXPECT_EQ(ucv_set_tisdir("/opt/tables"), 0);
    EXPECT_STREQ(ucv_tisdir(), "/opt/tables");
    EXPECT_STREQ(std::getenv("TISDIR"), "/opt/tables");
    EXPECT_EQ(ucv_set_nlspath(nullptr), -1);
    // ucv_term leaves strings the environment still holds in place.
    ucv_term();
    EXPECT_STREQ(ucv_tisdir(), "/opt/tables");
    environment.unset("TISDIR");
    EXPECT_STREQ(ucv_tisdir(), "");
}

} // namespace
