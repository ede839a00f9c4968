// A client plug-in for the tests of the plug-in registry: its entry points
// record what the library hands them, and the test steers what they answer.
// The test reaches the state through quvtest_plugin_state(), looked up with
// dlsym in the loaded library.
#ifndef QUV_TESTS_PLUGINS_TEST_PLUGIN_H
#define QUV_TESTS_PLUGINS_TEST_PLUGIN_H

#include <ldap.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

struct TestPluginBind {
    LDAPPBlock *block = nullptr;
    // The keys present in the block when the work entry was called, and
    // their values.
    std::map<int, void *> values;
    std::string host;
    std::string bind_dn;
    std::string credentials;
    std::string mechanism;
    std::vector<std::string> arguments;
    // The result of the anonymous bind (open_connection), else -1.
    int connect_result = -1;
};

struct TestPluginState {
    // Held by the entry points while they record.
    std::mutex mutex;

    // Steering.
    // Returned by ldap_plugin_init, which leaves no work entry unless it is 0.
    int init_result = 0;
    int bind_result = LDAP_SUCCESS;
    bool set_close = true;
    // The work entry first makes an anonymous simple bind on the session,
    // which opens its connection when it has none.
    bool open_connection = false;
    // Written through LDAP_PB_OPT55_ADDR when the block has it.
    int plugin_result = 0;

    // Records.
    int init_calls = 0;
    std::vector<LDAPPBlock *> init_blocks;
    // The plug-in type each initialisation block carried ("" for none).
    std::vector<std::string> init_types;
    std::vector<TestPluginBind> binds;
    int close_calls = 0;
    std::vector<LDAPPBlock *> closed_blocks;
};

using TestPluginStateFunction = TestPluginState *(*)();

#endif
