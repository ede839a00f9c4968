// The table of live handles. Every entry point looks its handle up here
// before it touches it, so that a null, stale or foreign pointer is refused
// with TAV_INVALID_HANDLE instead of being dereferenced, and so that a handle
// closed by one thread stays alive while another thread is still inside a
// call on it.

#include "internal.h"

#include <unordered_map>

namespace tavssl {

namespace {

struct Registry {
  std::mutex mutex;
  std::unordered_map<const void *, std::shared_ptr<Handle>> handles;
};

// The registry is never destroyed, so that a call made while the process
// exits does not meet a destroyed table.
Registry &registry() {
  static Registry *instance = new Registry;
  return *instance;
}

}  // namespace

tav_handle registerHandle(std::shared_ptr<Handle> handle) {
  Registry &r = registry();
  void *value = handle.get();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.handles.emplace(value, std::move(handle));
  return value;
}

std::shared_ptr<Handle> findHandle(tav_handle value) {
  if (value == nullptr) return nullptr;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.handles.find(value);
  return it == r.handles.end() ? nullptr : it->second;
}

std::shared_ptr<Environment> findEnvironment(tav_handle value) {
  std::shared_ptr<Handle> handle = findHandle(value);
  if (!handle || handle->kind != HandleKind::environment) return nullptr;
  return std::static_pointer_cast<Environment>(handle);
}

std::shared_ptr<Connection> findConnection(tav_handle value) {
  std::shared_ptr<Handle> handle = findHandle(value);
  if (!handle || handle->kind != HandleKind::connection) return nullptr;
  return std::static_pointer_cast<Connection>(handle);
}

std::shared_ptr<Handle> unregisterHandle(tav_handle value, HandleKind kind) {
  if (value == nullptr) return nullptr;
  Registry &r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.handles.find(value);
  if (it == r.handles.end() || it->second->kind != kind) return nullptr;
  std::shared_ptr<Handle> handle = std::move(it->second);
  r.handles.erase(it);
  return handle;
}

}  // namespace tavssl
