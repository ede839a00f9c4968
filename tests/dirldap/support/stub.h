// stub.h -- the scripted stub driver as the tests reach it: loaded once by
// the test program itself (and kept loaded), so that the plug-in's clients
// and the test share one copy of its state.
#ifndef TAVTEST_STUB_H
#define TAVTEST_STUB_H

#include <dlfcn.h>

#include <cstddef>
#include <stdexcept>
#include <string>

namespace tavtest {

// Gives tests typed access to the control functions of the stub driver, a shared library. load()
// opens the library, looks up each function by name into the pointers of one static table, resets
// the stub and returns the table. Tests then script results through the set and add functions, run
// a client, and read what the driver was called with. The pointers are unusable until load() has
// filled them.
struct Stub {
    void (*reset)();
    void (*setInitFails)(int);
    void (*setBindResult)(int);
    void (*setSearchResult)(int);
    void (*setUpdateResult)(int);
    void (*setCountOverride)(int, int);
    void (*addEntry)(const char*);
    void (*addValueBytes)(const char*, const void*, std::size_t);
    int (*calls)(const char*);
    const char* (*last)(const char*);
    const char* (*lastPasswordPointer)();
    const char* (*lastPasswordText)();
    int (*lastPort)();
    int (*lastVersion)();
    int (*lastScope)();
    const char* (*lastAttributes)();
    const char* (*lastMods)();
    int (*releasedElements)();
    int (*lastFreeFlag)();

    // Passes the length along, so values may contain zero bytes or be empty.
    void addValue(const char* attribute, const std::string& value) const {
        addValueBytes(attribute, value.data(), value.size());
    }
    std::string lastText(const char* what) const {
        // A null is a real answer, as for the DN of an anonymous bind; it is turned into text
        // because a std::string cannot be built from null.
        const char* text = last(what);
        return text != nullptr ? text : "(null)";
    }

    // The stub at `path`, loaded on first use and reset.
    static const Stub& load(const char* path) {
        // RTLD_LOCAL keeps the stub's LDAP names from answering other libraries' lookups.
        // RTLD_NODELETE keeps its state in memory when a client closes its own handle.
        void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
        if (handle == nullptr) {
            throw std::runtime_error(std::string("cannot load the stub driver: ") + dlerror());
        }
        // One table serves the whole program: a later call fills it again and also clears whatever
        // was scripted before.
        static Stub stub;
        resolve(handle, "stub_reset", stub.reset);
        resolve(handle, "stub_set_init_fails", stub.setInitFails);
        resolve(handle, "stub_set_bind_result", stub.setBindResult);
        resolve(handle, "stub_set_search_result", stub.setSearchResult);
        resolve(handle, "stub_set_update_result", stub.setUpdateResult);
        resolve(handle, "stub_set_count_override", stub.setCountOverride);
        resolve(handle, "stub_add_entry", stub.addEntry);
        resolve(handle, "stub_add_value", stub.addValueBytes);
        resolve(handle, "stub_calls", stub.calls);
        resolve(handle, "stub_last", stub.last);
        resolve(handle, "stub_last_password_pointer", stub.lastPasswordPointer);
        resolve(handle, "stub_last_password_text", stub.lastPasswordText);
        resolve(handle, "stub_last_port", stub.lastPort);
        resolve(handle, "stub_last_version", stub.lastVersion);
        resolve(handle, "stub_last_scope", stub.lastScope);
        resolve(handle, "stub_last_attributes", stub.lastAttributes);
        resolve(handle, "stub_last_mods", stub.lastMods);
        resolve(handle, "stub_released_elements", stub.releasedElements);
        resolve(handle, "stub_last_free_flag", stub.lastFreeFlag);
        stub.reset();
        return stub;
    }

private:
    template <typename Function>
    static void resolve(void* handle, const char* name, Function& function) {
        void* address = dlsym(handle, name);
        if (address == nullptr) {
            throw std::runtime_error(std::string("the stub driver lacks ") + name);
        }
        // The cast takes its type from the field and checks nothing, so a field's signature has to
        // match the stub's function exactly.
        function = reinterpret_cast<Function>(address);
    }
};

}  // namespace tavtest

#endif
