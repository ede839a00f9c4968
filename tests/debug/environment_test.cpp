// The locked environment helpers.

#include "child_process.h"

#include <ldap.h>

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace {

// ldap_chkenv tells whether a variable exists, whatever it holds, while ldap_getenv returns an
// allocated copy that each caller here releases with free.
TEST(Environment, ChkenvAndGetenv)
{
    // The last argument makes setenv overwrite, so a value inherited from the calling shell cannot
    // change the results.
    setenv("QUV_TEST_ENV_SET", "some value", 1);
    setenv("QUV_TEST_ENV_EMPTY", "", 1);
    unsetenv("QUV_TEST_ENV_UNSET");

    EXPECT_EQ(ldap_chkenv("QUV_TEST_ENV_SET"), 1);
    EXPECT_EQ(ldap_chkenv("QUV_TEST_ENV_EMPTY"), 1); // set, though empty
    EXPECT_EQ(ldap_chkenv("QUV_TEST_ENV_UNSET"), 0);
    // An empty or null name counts as unset.
    EXPECT_EQ(ldap_chkenv(""), 0);
    EXPECT_EQ(ldap_chkenv(nullptr), 0);

    char *value = ldap_getenv("QUV_TEST_ENV_SET");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "some value");
    EXPECT_NE(value, getenv("QUV_TEST_ENV_SET")); // a copy the caller owns
    free(value);
    // A variable set to nothing yields an allocated empty string, and nullptr is kept for unset
    // ones, so callers can tell the two apart.
    value = ldap_getenv("QUV_TEST_ENV_EMPTY");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, "");
    free(value);
    EXPECT_EQ(ldap_getenv("QUV_TEST_ENV_UNSET"), nullptr);
    EXPECT_EQ(ldap_getenv(""), nullptr);
    EXPECT_EQ(ldap_getenv(nullptr), nullptr);
}

TEST(Environment, Putenv)
{
    // The environment keeps the string itself, so it must outlive the test.
    static char entry[] = "QUV_TEST_ENV_PUT=put value";
    EXPECT_EQ(ldap_putenv(entry), 0);
    EXPECT_STREQ(getenv("QUV_TEST_ENV_PUT"), "put value");
    static char empty[] = "";
    // Empty and null entries also return 0, so the result does not reveal a refused entry; for
    // null, TraceTexts finds an error record instead.
    EXPECT_EQ(ldap_putenv(empty), 0);
    EXPECT_EQ(ldap_putenv(nullptr), 0);
}

// One row of the table in ChangeEnvVar. The variable's name is not part of it, because the loop
// makes one up for each row.
struct ChangeCase {
    const char *name;    // what the case shows
    const char *current; // nullptr: the variable is unset
    // 1 appends and 0 or 2 puts in front: "/a:/b" with "/usr/lib" becomes "/a:/b:/usr/lib" for 1
    // and "/usr/lib:/a:/b" for 0.
    int position;
    // Used both to join the new value and to find the existing elements: with ':' the text
    // "/a;/usr/lib" is a single element, so "/usr/lib" is still added.
    char separator;
    const char *value;
    // Equals current when the value is already an element, since it is not added twice.
    const char *expected; // the variable afterwards
};

TEST(Environment, ChangeEnvVar)
{
    const ChangeCase cases[] = {
        {"unset variable gets the value", nullptr, 0, ':', "/usr/lib", "/usr/lib"},
        {"empty variable gets the value", "", 0, ':', "/usr/lib", "/usr/lib"},
        {"position 0 puts it in front", "/a:/b", 0, ':', "/usr/lib", "/usr/lib:/a:/b"},
        {"position 2 puts it in front", "/a", 2, ':', "/usr/lib", "/usr/lib:/a"},
        {"position 1 appends", "/a:/b", 1, ':', "/usr/lib", "/a:/b:/usr/lib"},
        {"other separators", "x;y", 1, ';', "z", "x;y;z"},
        {"first element present", "/usr/lib:/a", 0, ':', "/usr/lib", "/usr/lib:/a"},
        {"middle element present", "/a:/usr/lib:/b", 0, ':', "/usr/lib", "/a:/usr/lib:/b"},
        {"last element present", "/a:/usr/lib", 0, ':', "/usr/lib", "/a:/usr/lib"},
        {"case and backslashes do not matter", "/a:/USR/Lib/NLS:/b", 0, ':',
         "\\usr\\lib\\nls", "/a:/USR/Lib/NLS:/b"},
        {"element ended by white space", "/usr/lib /b", 0, ':', "/usr/lib", "/usr/lib /b"},
        {"a longer element does not hold it", "/usr/lib64", 0, ':', "/usr/lib",
         "/usr/lib:/usr/lib64"},
        {"a suffix of an element does not hold it", "/x/usr/lib", 0, ':', "/usr/lib",
         "/usr/lib:/x/usr/lib"},
        {"a later whole occurrence holds it", "/x/usr/lib:/usr/lib", 0, ':', "/usr/lib",
         "/x/usr/lib:/usr/lib"},
        {"the separator matters", "/a;/usr/lib", 0, ':', "/usr/lib", "/usr/lib:/a;/usr/lib"},
    };
    // Numbers the variables from QUV_TEST_CHANGE_0 to QUV_TEST_CHANGE_14, one for each row.
    int index = 0;
    for (const ChangeCase &c : cases) {
        // Names the row in a failure message, as all rows fail at the same source lines.
        SCOPED_TRACE(c.name);
        // A fresh variable per case: an entry handed to the environment by
        // ldap_putenv stays there and is never replaced.
        std::string variable = "QUV_TEST_CHANGE_" + std::to_string(index++);
        if (c.current != nullptr)
            setenv(variable.c_str(), c.current, 1);
        else
            unsetenv(variable.c_str());
        // Success is also expected when the value is already present and the variable stays as it
        // was.
        EXPECT_EQ(ldap_change_env_var(c.position, variable.c_str(), c.separator, c.value),
                  LDAP_SUCCESS);
        // Read with plain getenv so that the check does not depend on ldap_getenv. The pointer
        // belongs to the environment and must not be freed.
        const char *now = getenv(variable.c_str());
        ASSERT_NE(now, nullptr);
        EXPECT_STREQ(now, c.expected);
    }
}

TEST(Environment, ChangeEnvVarRefusesMissingArguments)
{
    // Starting from unset lets the last check show that a refused call creates no variable.
    unsetenv("QUV_TEST_CHANGE_REFUSED");
    EXPECT_EQ(ldap_change_env_var(0, nullptr, ':', "/usr/lib"), LDAP_PARAM_ERROR);
    EXPECT_EQ(ldap_change_env_var(0, "QUV_TEST_CHANGE_REFUSED", ':', nullptr), LDAP_PARAM_ERROR);
    EXPECT_EQ(getenv("QUV_TEST_CHANGE_REFUSED"), nullptr);
}

// The helpers trace what they do in the general class and their failures
// in the error class.
TEST(Environment, TraceTexts)
{
    std::string path = make_temp_file();
    ASSERT_EQ(ldap_set_debug_file(path.c_str()), 0);
    ldap_set_debug_level(0x8001);
    setenv("QUV_TEST_TRACE_SET", "v", 1);
    unsetenv("QUV_TEST_TRACE_UNSET");

    // The message is only the end of the expected output, so whatever a record carries in front of
    // it is not compared.
    struct TraceCase {
        std::function<void()> call;
        std::string message;
    };
    const TraceCase cases[] = {
        {[] { ldap_chkenv("QUV_TEST_TRACE_SET"); },
         "ldap_chkenv: environment variable QUV_TEST_TRACE_SET is set\n"},
        {[] { ldap_chkenv("QUV_TEST_TRACE_UNSET"); },
         "ldap_chkenv: environment variable QUV_TEST_TRACE_UNSET is NOT set\n"},
        {[] { ldap_chkenv(nullptr); }, "ldap_chkenv: environment variable NULL is NOT set\n"},
        {[] { free(ldap_getenv("QUV_TEST_TRACE_SET")); }, "ldap_getenv: QUV_TEST_TRACE_SET=v\n"},
        {[] { free(ldap_getenv("QUV_TEST_TRACE_UNSET")); },
         "ldap_getenv: QUV_TEST_TRACE_UNSET=NULL\n"},
        {[] { ldap_putenv(nullptr); }, "Error - ldap_putenv: invalid input\n"},
        {[] {
             // Static because the environment may refer to this array long after the lambda has
             // returned.
             static char entry[] = "QUV_TEST_TRACE_PUT=1";
             ldap_putenv(entry);
         },
         "ldap_putenv: QUV_TEST_TRACE_PUT=1\n"},
        {[] { ldap_change_env_var(0, nullptr, ':', "x"); }, "ldap_change_env_var: env=NULL\n"},
    };
    for (const TraceCase &c : cases) {
        SCOPED_TRACE(c.message);
        // Opening for writing empties the file, so the text read back comes from this call alone.
        std::FILE *truncate = std::fopen(path.c_str(), "w");
        ASSERT_NE(truncate, nullptr);
        std::fclose(truncate);
        c.call();
        std::string text = read_file(path);
        // The sizes are unsigned: with a shorter text the subtraction below would wrap round and
        // substr would throw.
        ASSERT_GE(text.size(), c.message.size()) << text;
        // Compares the tail: a 30-byte message in a 50-byte text is compared from offset 20.
        EXPECT_EQ(text.substr(text.size() - c.message.size()), c.message) << text;
    }

    // ldap_change_env_var reads the current value through ldap_getenv and
    // hands the new entry to ldap_putenv; both trace.
    std::FILE *truncate = std::fopen(path.c_str(), "w");
    ASSERT_NE(truncate, nullptr);
    std::fclose(truncate);
    // Being unset, the variable is traced as NULL and its new entry is just "/x", without a
    // separator.
    unsetenv("QUV_TEST_TRACE_CHANGE");
    ldap_change_env_var(0, "QUV_TEST_TRACE_CHANGE", ':', "/x");
    std::string text = read_file(path);
    // Each message is searched for on its own, so the order of the records is not checked.
    for (const char *message :
         {" ldap_change_env_var: env=QUV_TEST_TRACE_CHANGE\n",
          " ldap_getenv: QUV_TEST_TRACE_CHANGE=NULL\n", " ldap_putenv: QUV_TEST_TRACE_CHANGE=/x\n"}) {
        EXPECT_NE(text.find(message), std::string::npos) << message << text;
    }

    // The trace settings outlive this test, so tracing is turned off and pointed away from the
    // file before the file is removed.
    ldap_set_debug_level(0);
    ldap_set_debug_file("stderr");
    unlink(path.c_str());
}

} // namespace
