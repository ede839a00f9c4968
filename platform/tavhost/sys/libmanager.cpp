// The registry of plug-in factories.
#include <algorithm>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "tavexception.h"
#include "tavlib.h"

namespace {

struct Registry {
    std::mutex lock;
    std::vector<std::pair<std::string, TAVLibraryManager::Factory>> entries;
};

// Never destroyed: plug-ins remove their entries from their own static
// destructors, which may run after this library's during process exit.
Registry& registry() {
    static Registry* instance = new Registry;
    return *instance;
}

}  // namespace

void TAVLibraryManager::addLibEntry(const TAVString& name, Factory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries.emplace_back(name.str(), factory);
}

void TAVLibraryManager::removeLibEntries(Factory factory) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(),
                                   [factory](const auto& entry) { return entry.second == factory; }),
                    r.entries.end());
}

TAVLibraryManager::Factory TAVLibraryManager::getLibEntry(const TAVString& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    for (const auto& entry : r.entries) {
        if (entry.first == name.str()) {
            return entry.second;
        }
    }
    return nullptr;
}

std::size_t TAVLibraryManager::countLibEntries(const TAVString& name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return static_cast<std::size_t>(std::count_if(r.entries.begin(), r.entries.end(),
                                                  [&name](const auto& entry) { return entry.first == name.str(); }));
}

void* TAVLibraryManager::loadLibrary(const TAVString& path) {
    // A plug-in's static constructors register its factories while it is
    // loaded; the registry lock is not held here, so they may call back.
    std::string explanation;
    void* handle = tavhost::openLibrary(path.c_str(), &explanation);
    if (handle == nullptr) {
        throw TAVException(__FILE__, __LINE__, TAV_ERR_LIBRARY,
                           "Cannot load the plug-in " + path.str() + ": " + explanation);
    }
    return handle;
}

void TAVLibraryManager::unloadLibrary(void* handle) {
    tav_free_library(handle);
}
