// tavlib.h -- memory, shared libraries and the library manager of the toolkit.
#ifndef TAV_LIB_H
#define TAV_LIB_H

#include <cstddef>

#include "tavexport.h"
#include "tavstring.h"

// A copy of `text` from the toolkit's heap, or null for a null text or when
// memory is exhausted. `flags` is reserved and must be 0.
TAV_EXPORT char* tav_strdup(const char* text, int flags);
// Releases memory from tav_strdup; null is allowed. `flags` must be 0.
TAV_EXPORT void tav_free(void* pointer, int flags);

// Loads the shared library at `path` and stores its handle in `*handle`.
// The library is loaded with all its references resolved at once, its
// symbols kept out of the process's global scope, and its own definitions
// preferred to those of libraries loaded before it (deep binding), so that
// a driver library exporting the same names as another library in the
// process calls its own functions. Builds with a sanitizer runtime load
// without deep binding, which such runtimes do not support.
// Returns 0 on success; otherwise nonzero with `*handle` set to null.
TAV_EXPORT int tav_load_library(const char* path, void** handle);
// Looks up the function `name` in the library and stores its address in
// `*address`. Returns 0 on success; otherwise nonzero with `*address` null.
TAV_EXPORT int tav_get_func_address(void* handle, const char* name, void** address);
// Releases a library from tav_load_library; null is allowed. Returns 0 on
// success.
TAV_EXPORT int tav_free_library(void* handle);

// The registry of plug-in factories. A plug-in registers its factory under
// its name when it is loaded and removes it when it is unloaded; the toolkit
// looks factories up by name. All operations may be called from any thread.
class TAV_EXPORT TAVLibraryManager {
public:
    using Factory = void* (*)(void* args);

    // Registers `factory` under `name`. Entries are kept in registration
    // order; one name may hold several entries.
    static void addLibEntry(const TAVString& name, Factory factory);
    // Removes every entry of `factory`, under whatever name.
    static void removeLibEntries(Factory factory);
    // The factory first registered under `name`, or null.
    static Factory getLibEntry(const TAVString& name);
    // The number of entries registered under `name`.
    static std::size_t countLibEntries(const TAVString& name);

    // Loads the plug-in at `path` (a bare file name is looked for beside the
    // toolkit's libraries, then along the usual library path), which
    // registers its factories. Returns its handle; throws TAVException with
    // TAV_ERR_LIBRARY and the loader's explanation when it cannot be loaded.
    static void* loadLibrary(const TAVString& path);
    // Unloads a plug-in from loadLibrary, which removes its factories.
    static void unloadLibrary(void* handle);
};

#endif
