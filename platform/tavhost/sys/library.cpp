// Memory and shared libraries of the toolkit.
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "tavlib.h"

// Deep binding puts a library's own definitions ahead of the global scope
// when its references are resolved. Sanitizer runtimes refuse it (their
// interceptors must stay first), so sanitized builds load without it.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define TAV_DEEP_BINDING 0
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define TAV_DEEP_BINDING 0
#endif
#endif
#ifndef TAV_DEEP_BINDING
#define TAV_DEEP_BINDING 1
#endif

char* tav_strdup(const char* text, int /*flags*/) {
    if (text == nullptr) {
        return nullptr;
    }
    const std::size_t length = std::strlen(text);
    // The extra byte holds the terminating zero, so "abc" takes 4 bytes.
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy != nullptr) {
        std::memcpy(copy, text, length + 1);
    }
    return copy;
}

void tav_free(void* pointer, int /*flags*/) {
    std::free(pointer);
}

namespace tavhost {

int libraryLoadFlags() {
    // RTLD_NOW makes an unresolved reference fail the load itself instead of a later call.
    int flags = RTLD_NOW | RTLD_LOCAL;
#if TAV_DEEP_BINDING
    flags |= RTLD_DEEPBIND;
#endif
    return flags;
}

void* openLibrary(const char* path, std::string* explanation) {
    // dlopen with a null path would return a handle to the main program, so a missing path is
    // refused here.
    if (path == nullptr || *path == '\0') {
        if (explanation != nullptr) {
            *explanation = "no library path";
        }
        return nullptr;
    }
    dlerror();
    void* handle = dlopen(path, libraryLoadFlags());
    if (handle == nullptr && explanation != nullptr) {
        // The text belongs to the loader and a later dl call may replace it, hence the copy into
        // the caller's string.
        const char* reason = dlerror();
        *explanation = reason != nullptr ? reason : "the library cannot be loaded";
    }
    return handle;
}

}  // namespace tavhost

int tav_load_library(const char* path, void** handle) {
    if (handle == nullptr) {
        return 1;
    }
    *handle = tavhost::openLibrary(path, nullptr);
    return *handle != nullptr ? 0 : 1;
}

int tav_get_func_address(void* handle, const char* name, void** address) {
    if (address == nullptr) {
        return 1;
    }
    *address = nullptr;
    if (handle == nullptr || name == nullptr) {
        return 1;
    }
    // Clears any older error, which the check after dlsym would otherwise mistake for a failed
    // lookup.
    dlerror();
    void* symbol = dlsym(handle, name);
    // A symbol that exists but resolves to null also counts as a failure, so success always yields
    // a usable address.
    if (dlerror() != nullptr || symbol == nullptr) {
        return 1;
    }
    *address = symbol;
    return 0;
}

int tav_free_library(void* handle) {
    if (handle == nullptr) {
        return 0;
    }
    // dlclose drops one reference; the library stays loaded while other handles to it are open.
    return dlclose(handle) == 0 ? 0 : 1;
}
