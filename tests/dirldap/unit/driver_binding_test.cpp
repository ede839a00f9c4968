// Binding the driver table from a library named by path: libraries that
// lack required functions, optional functions, and paths that cannot be
// loaded.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldapclient.h"
#include "tavdir.h"
#include "trace_capture.h"

namespace {

// True when the library at `path` is loaded in this process.
bool isLoaded(const char* path) {
    // RTLD_NOLOAD makes dlopen return a handle only for a library that is already resident, so
    // asking the question loads nothing.
    void* handle = dlopen(path, RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) {
        return false;
    }
    // The successful lookup took a reference of its own. If it were kept, the library would stay
    // loaded after its last client and the release checks below would fail.
    dlclose(handle);
    return true;
}

// The defaults are what construct() returns when nothing was thrown; code -1 cannot be mistaken
// for the expected 576001.
struct Failure {
    int code = -1;
    std::string message;
    std::string file;
};

// The client lives only inside the try block, so a successful construction is undone before the
// function returns. The texts are copied into strings because the exception is gone once the
// handler ends.
Failure construct(const char* driverPath) {
    try {
        LDAPClient client(TAVConstString("127.0.0.1"), TAVConstString(driverPath), 389, 3);
    } catch (const TAVDIRException& e) {
        return Failure{e.getError(), e.getMessage().c_str(), e.getFile().c_str()};
    }
    return Failure{};
}

// The level-1 records of the binding, with their component and file checked.
std::vector<std::string> bindingRecords(const tavtest::TraceCapture& trace) {
    // The non-fatal checks let a record with a wrong field still add its text, so the caller
    // compares the full list in capture order.
    std::vector<std::string> texts;
    for (const tavtest::TraceRecord& r : trace.records()) {
        if (r.level == 1) {
            EXPECT_TRUE(r.hasComponent);
            EXPECT_EQ(r.component, 0x100u);
            EXPECT_EQ(r.file, "dirldap/src/ldapclient.cpp");
            EXPECT_GT(r.line, 0);
            texts.push_back(r.text);
        }
    }
    return texts;
}

// Runs first in the program, while nothing else has loaded Debian's
// OpenLDAP library, so that its release can be seen.
TEST(DriverBinding, LibraryLackingARequiredFunctionIsReleased) {
    struct Case {
        const char* name;
        const char* path;
        const char* record;
    } cases[] = {
        {"Debian's OpenLDAP library", TAVTEST_PEER_LIBLDAP, "ldap_url_search_st symbol not defined in library"},
        {"a driver without ldap_modrdn_s", TAVTEST_STUB_DRIVER_NOMODRDN,
         "ldap_modrdn_s  symbol not defined in library"},
    };
    for (const Case& c : cases) {
        // This has to be asked before construct(). A library that something else already holds
        // stays resident when the client lets go, so the release check is skipped for it.
        const bool loadedBefore = isLoaded(c.path);
        tavtest::TraceCapture trace;
        const Failure failure = construct(c.path);
        EXPECT_EQ(failure.code, 576001) << c.name;
        EXPECT_EQ(failure.message, "") << c.name;
        EXPECT_EQ(failure.file, "dirldap/src/ldapclient.cpp") << c.name;
        // The whole list is compared, so an extra record fails too. The two spaces after
        // ldap_modrdn_s belong to the text.
        EXPECT_EQ(bindingRecords(trace), (std::vector<std::string>{c.record})) << c.name;
        if (!loadedBefore) {
            EXPECT_FALSE(isLoaded(c.path)) << c.name << " is released";
        }
    }
}

TEST(DriverBinding, PathThatCannotBeLoaded) {
    // An absolute path with no file, a file that is not a shared library, and a bare name that
    // dlopen looks up in its search path. They share code 576001 with a missing required function,
    // so only the record tells the two failures apart.
    const char* cases[] = {"/nonexistent/libdriver.so", QUV_SOURCE_DIR "/README.md", "relative-nothing.so"};
    for (const char* path : cases) {
        tavtest::TraceCapture trace;
        const Failure failure = construct(path);
        EXPECT_EQ(failure.code, 576001) << path;
        EXPECT_EQ(failure.message, "") << path;
        EXPECT_EQ(bindingRecords(trace), (std::vector<std::string>{"Failed to open LDAP shared library client"}))
            << path;
    }
}

TEST(DriverBinding, OptionalFunctionsMayBeMissing) {
    tavtest::TraceCapture trace;
    LDAPClient client(TAVConstString("127.0.0.1"), TAVConstString(TAVTEST_OPENLDAP_DRIVER_MINIMAL), 389, 3);
    EXPECT_NE(client.driverHandle(), nullptr);
    // A missing optional function leaves its slot null, so callers have to test these two slots
    // before using them.
    EXPECT_EQ(client.driverTable().ldap_get_errno, nullptr);
    EXPECT_EQ(client.driverTable().ldap_ber_free, nullptr);
    EXPECT_NE(client.driverTable().ldap_value_free_len, nullptr);
    EXPECT_EQ(bindingRecords(trace),
              (std::vector<std::string>{"Warning: ldap_ber_free not defined in library - Window implementation?",
                                        "Warning: ldap_get_errno not defined in library - Window implementation?"}));
}

TEST(DriverBinding, CompleteDriverBindsEverySlotSilently) {
    tavtest::TraceCapture trace;
    LDAPClient client(TAVConstString("127.0.0.1"), TAVConstString(TAVTEST_OPENLDAP_DRIVER), 389, 3);
    // Reading the table as an array covers every slot without naming it. This relies on the table
    // being kDriverSlotCount pointers in a row, with nothing else between them.
    const auto* slots = reinterpret_cast<const void* const*>(&client.driverTable());
    for (std::size_t i = 0; i < kDriverSlotCount; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
    EXPECT_TRUE(bindingRecords(trace).empty());
}

#if QUV_PLUGIN_BUILTIN_DRIVER
TEST(DriverBinding, EmptyPathBindsTheBuiltInDriver) {
    tavtest::TraceCapture trace;
    LDAPClient client(TAVConstString("127.0.0.1"), TAVConstString(""), 389, 3);
    // A null handle does not mean that binding failed: the slots below are filled all the same.
    EXPECT_EQ(client.driverHandle(), nullptr) << "nothing is loaded";
    const auto* slots = reinterpret_cast<const void* const*>(&client.driverTable());
    for (std::size_t i = 0; i < kDriverSlotCount; ++i) {
        EXPECT_NE(slots[i], nullptr) << "slot " << i;
    }
    EXPECT_TRUE(bindingRecords(trace).empty());
    EXPECT_EQ(trace.texts(0x40000000u),
              (std::vector<std::string>{"LDAPClient::connectDynamic(  Driver Path:  )",
                                        "LDAPClient(127.0.0.1 , 389 , 3 )"}));
}
#endif

// Each client holds one dlopen reference, so the library goes when the outer client, destroyed
// last, gives its reference back. The final check needs nothing else in the process to hold the
// stub driver.
TEST(DriverBinding, EachClientLoadsTheDriverForItself) {
    {
        LDAPClient first(TAVConstString("127.0.0.1"), TAVConstString(TAVTEST_STUB_DRIVER), 389, 3);
        {
            LDAPClient second(TAVConstString("127.0.0.1"), TAVConstString(TAVTEST_STUB_DRIVER), 389, 3);
            EXPECT_TRUE(isLoaded(TAVTEST_STUB_DRIVER));
        }
        EXPECT_TRUE(isLoaded(TAVTEST_STUB_DRIVER)) << "the first client still holds it";
    }
    EXPECT_FALSE(isLoaded(TAVTEST_STUB_DRIVER)) << "the last client released it";
}

}  // namespace
