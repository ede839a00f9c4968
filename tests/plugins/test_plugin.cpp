// libquvtest_plugin.so: see test_plugin.h. It links no client library: the
// test program exports the library's functions it calls.
#include "test_plugin.h"

#include <cstdint>
#include <iterator>

// Gives a plug-in host entry points that write down what they receive and answer as the test has
// set beforehand. An initialisation call leaves work_entry in the parameter block, and work_entry
// in turn leaves close_entry there when set_close is on. They all append to the one static state
// that quvtest_plugin_state hands out, under its mutex. The macro gives the exported functions C
// linkage and default visibility, so that dlsym finds them under their plain names.
#define TEST_PLUGIN_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Nothing here resets it: counters and records add up over every call while the library stays
// loaded.
TestPluginState state;

int close_entry(LDAPPBlock *pb)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.close_calls++;
    state.closed_blocks.push_back(pb);
    return 0;
}

// A null pointer becomes "", since a std::string must not be built from null. Absent and empty
// values thus look alike in the text fields; only the values map tells them apart.
std::string text(void *value)
{
    return value != nullptr ? static_cast<const char *>(value) : "";
}

int work_entry(LDAPPBlock *pb)
{
    TestPluginBind bind;
    bind.block = pb;
    bool open_connection;
    {
        // The flag is copied in a scope of its own so that the mutex is free again during the
        // bind; close_entry locks the same non-recursive mutex.
        std::lock_guard<std::mutex> lock(state.mutex);
        open_connection = state.open_connection;
    }
    // Without the lock: the library may call the close function meanwhile.
    void *ld = nullptr;
    if (open_connection && ldap_pblock_get(pb, LDAP_PB_LD, &ld) == 0)
        bind.connect_result = ldap_simple_bind_s(static_cast<LDAP *>(ld), nullptr, nullptr);
    const int keys[] = {LDAP_PB_PLUGIN_TYPE,     LDAP_PB_PLUGIN_ARGV,     LDAP_PB_PLUGIN_ARGC, LDAP_PB_LD,
                        LDAP_PB_HOST,            LDAP_PB_BIND_DN,         LDAP_PB_BIND_CRED,   LDAP_PB_SASL_MECHANISM,
                        LDAP_PB_CLIENT_CONTROLS, LDAP_PB_SERVER_CONTROLS, LDAP_PB_OPT54_VALUE, LDAP_PB_PLUGIN_ENTRY,
                        LDAP_PB_PLUGIN_CLOSE,    LDAP_PB_OPT55_ADDR};
    for (int key : keys) {
        void *value = nullptr;
        // Only keys the block answers for are entered, so a key stored with a null value still
        // differs from a missing one.
        if (ldap_pblock_get(pb, key, &value) == 0)
            bind.values[key] = value;
    }
    auto value_of = [&bind](int key) -> void * {
        auto it = bind.values.find(key);
        return it != bind.values.end() ? it->second : nullptr;
    };
    bind.host = text(value_of(LDAP_PB_HOST));
    bind.bind_dn = text(value_of(LDAP_PB_BIND_DN));
    bind.mechanism = text(value_of(LDAP_PB_SASL_MECHANISM));
    // Copied by length, so credentials with NUL bytes stay whole.
    if (auto *cred = static_cast<const struct berval *>(value_of(LDAP_PB_BIND_CRED)); cred != nullptr)
        bind.credentials.assign(cred->bv_val, cred->bv_len);
    // The count is carried in the pointer value itself; a missing key gives null, hence 0
    // arguments.
    auto argc = static_cast<int>(reinterpret_cast<intptr_t>(value_of(LDAP_PB_PLUGIN_ARGC)));
    auto **argv = static_cast<char **>(value_of(LDAP_PB_PLUGIN_ARGV));
    for (int i = 0; argv != nullptr && i < argc; i++)
        bind.arguments.emplace_back(argv[i]);
    if (auto *result = static_cast<int *>(value_of(LDAP_PB_OPT55_ADDR)); result != nullptr)
        *result = state.plugin_result;
    std::lock_guard<std::mutex> lock(state.mutex);
    state.binds.push_back(bind);
    // Set after the keys were read, so this call's record does not show the close function it
    // leaves.
    if (state.set_close)
        ldap_pblock_set(pb, LDAP_PB_PLUGIN_CLOSE, reinterpret_cast<void *>(&close_entry));
    return state.bind_result;
}

} // namespace

TEST_PLUGIN_EXPORT TestPluginState *quvtest_plugin_state()
{
    return &state;
}

// The default initialisation function: leaves the work entry.
TEST_PLUGIN_EXPORT int ldap_plugin_init(LDAPPBlock *pb)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.init_calls++;
    state.init_blocks.push_back(pb);
    void *type = nullptr;
    ldap_pblock_get(pb, LDAP_PB_PLUGIN_TYPE, &type);
    state.init_types.push_back(text(type));
    // Checked after recording, so failed initialisations are counted too.
    if (state.init_result != 0)
        return state.init_result;
    return ldap_pblock_set(pb, LDAP_PB_PLUGIN_ENTRY, reinterpret_cast<void *>(&work_entry));
}

// Succeeds without leaving a work entry.
TEST_PLUGIN_EXPORT int quvtest_init_without_entry(LDAPPBlock *pb)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.init_calls++;
    state.init_blocks.push_back(pb);
    void *type = nullptr;
    ldap_pblock_get(pb, LDAP_PB_PLUGIN_TYPE, &type);
    state.init_types.push_back(text(type));
    return 0;
}

// Fails.
TEST_PLUGIN_EXPORT int quvtest_init_failing(LDAPPBlock *pb)
{
    std::lock_guard<std::mutex> lock(state.mutex);
    state.init_calls++;
    state.init_blocks.push_back(pb);
    void *type = nullptr;
    ldap_pblock_get(pb, LDAP_PB_PLUGIN_TYPE, &type);
    state.init_types.push_back(text(type));
    return 7;
}
