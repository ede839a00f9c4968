// The dynamic loader wrapper and the one-time creation of the process-wide
// locks that guard loading (the SSL lock and the plug-in lock).
#include "dl.h"

#include "libdebug/trace.h"

#include <ldap.h>

#include <dlfcn.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

namespace {

// The name of this source file as trace records give it.
constexpr const char *source_file_name = "dl.cpp";

pthread_once_t locks_once = PTHREAD_ONCE_INIT;
// pthread_once cannot report that its routine failed, so this flag does. A failed creation is
// final: the routine does not run again, and every later request for a lock fails.
bool locks_created = false;
pthread_mutexattr_t lock_attributes;
pthread_mutex_t ssl_lock;
pthread_mutex_t plugin_lock;

// Runs once per process, under the once-only guard: a mutex attribute object
// with default settings, and with it the two locks.
void create_locks()
{
    if (pthread_mutexattr_init(&lock_attributes) != 0)
        return;
    if (pthread_mutex_init(&ssl_lock, &lock_attributes) != 0)
        return;
    if (pthread_mutex_init(&plugin_lock, &lock_attributes) != 0) {
        // Undoes the first lock so that the locks are only offered as a pair.
        pthread_mutex_destroy(&ssl_lock);
        return;
    }
    locks_created = true;
}

} // namespace

// Returns a heap record around the loader's handle, to be released with ldap_dlclose, or null on
// failure. Flags of 0 select immediate binding with globally visible symbols; other flags are
// passed on unchanged.
LDAPDlHandle *ldap_dlopen(const char *path, int flags)
{
    if (path == nullptr)
        return nullptr;
    auto *holder = static_cast<LDAPDlHandle *>(std::calloc(1, sizeof(LDAPDlHandle)));
    if (holder == nullptr)
        return nullptr;
    int mode = flags != 0 ? flags : RTLD_NOW | RTLD_GLOBAL;
    holder->dh_handle = dlopen(path, mode);
    if (holder->dh_handle == nullptr) {
        // Read before any other loader call, which could replace or clear the message. It may be
        // null, hence the fallback text.
        const char *error = dlerror();
        LDAP_TRACE(LDAP_TRC_ERROR, "dlopen(%s,%d) failed at %d in %s with error: %s\n", path, mode, __LINE__,
                   source_file_name, error != nullptr ? error : "(none)");
        std::free(holder);
        return nullptr;
    }
    return holder;
}

void *ldap_dlsym(LDAPDlHandle *holder, const char *name)
{
    if (holder == nullptr || holder->dh_handle == nullptr || name == nullptr)
        return nullptr;
    return dlsym(holder->dh_handle, name);
}

int ldap_dlclose(LDAPDlHandle *holder)
{
    if (holder == nullptr)
        return LDAP_OTHER;
    if (holder->dh_handle != nullptr)
        dlclose(holder->dh_handle);
    std::free(holder);
    return LDAP_SUCCESS;
}

// Keeps the low 32 bits of the thread handle: 0x7F1122334455 gives 0x22334455. Distinct threads
// can therefore share a number.
int ldap_thread_id()
{
    // pthread_t is an integer on this platform.
    return static_cast<int>(static_cast<uint32_t>(pthread_self()));
}

int ldap_init_locks()
{
    // pthread_once makes concurrent first callers wait until create_locks has finished, so the
    // flag is read only after it is settled.
    if (pthread_once(&locks_once, create_locks) != 0 || !locks_created)
        return LDAP_LOCK_ERROR;
    return LDAP_SUCCESS;
}

pthread_mutex_t *ldap_ssl_lock()
{
    // Creates the locks on first use, so no separate start-up call is needed. Callers must handle
    // null.
    return ldap_init_locks() == LDAP_SUCCESS ? &ssl_lock : nullptr;
}

pthread_mutex_t *ldap_plugin_lock()
{
    return ldap_init_locks() == LDAP_SUCCESS ? &plugin_lock : nullptr;
}

int ldap_mutex_lock(pthread_mutex_t *mutex)
{
    // A null mutex takes the same error path as a failed lock call.
    int rc = mutex != nullptr ? pthread_mutex_lock(mutex) : EINVAL;
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_mutex_lock: Error on pthread_mutex_lock, errno = %d\n", rc);
        return LDAP_LOCAL_ERROR;
    }
    return LDAP_SUCCESS;
}

int ldap_mutex_unlock(pthread_mutex_t *mutex)
{
    int rc = mutex != nullptr ? pthread_mutex_unlock(mutex) : EINVAL;
    if (rc != 0) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_mutex_unlock: Error on pthread_mutex_unlock, errno = %d\n", rc);
        return LDAP_LOCAL_ERROR;
    }
    return LDAP_SUCCESS;
}

// Holds the lock chosen by the given function for the object's lifetime. The error code set at the
// start remains if the lock is missing or cannot be taken, so users must check the result before
// relying on it.
LDAPProcessLock::LDAPProcessLock(pthread_mutex_t *(*which)()) : rc_(LDAP_LOCK_ERROR)
{
    pthread_mutex_t *mutex = which();
    if (mutex != nullptr && ldap_mutex_lock(mutex) == LDAP_SUCCESS) {
        // Recorded only once the lock is held, because the destructor unlocks whatever mutex_
        // points to.
        mutex_ = mutex;
        rc_ = LDAP_SUCCESS;
    }
}

LDAPProcessLock::~LDAPProcessLock()
{
    if (mutex_ != nullptr)
        ldap_mutex_unlock(mutex_);
}
