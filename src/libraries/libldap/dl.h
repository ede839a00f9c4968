// The dynamic loader of the library, and its process-wide locks.
//
// Client plug-ins and the TLS toolkit are shared libraries opened at run
// time through ldap_dlopen and resolved with ldap_dlsym; a failure to open
// is traced with the loader's own message. The same module creates, once,
// the library's process-wide locks that guard what is loaded: the SSL lock
// and the plug-in lock.
#ifndef QUV_LIBLDAP_DL_H
#define QUV_LIBLDAP_DL_H

#include <pthread.h>

// An opened library. Made by ldap_dlopen, freed by ldap_dlclose.
struct LDAPDlHandle {
    void *dh_handle;
};

// Opens the library at path. flags are dlopen's; 0 means the default,
// RTLD_NOW | RTLD_GLOBAL (every symbol resolved now and made visible to
// libraries loaded later). Null when it cannot be opened (traced with the
// loader's error text) or memory runs out.
LDAPDlHandle *ldap_dlopen(const char *path, int flags);
// The address of name in the library, or null (also for a missing holder or
// name).
void *ldap_dlsym(LDAPDlHandle *holder, const char *name);
// Closes the library and frees the holder: 0, or 80 for a missing holder.
int ldap_dlclose(LDAPDlHandle *holder);

// The calling thread's identifier, its low 32 bits, as the trace prints it.
int ldap_thread_id();

// Creates the process-wide locks once (any thread may call it, any number of
// times): 0, or 129 when they could not be created.
int ldap_init_locks();
// The locks themselves, created by ldap_init_locks (null when that failed).
pthread_mutex_t *ldap_ssl_lock();
pthread_mutex_t *ldap_plugin_lock();

// Lock and unlock a process-wide lock: 0, or 82 (traced) on failure,
// including a missing lock.
int ldap_mutex_lock(pthread_mutex_t *mutex);
int ldap_mutex_unlock(pthread_mutex_t *mutex);

// Holds a process-wide lock for a scope: created with ldap_init_locks first.
// rc() is 0 when the lock is held, 129 when it could not be created or
// taken.
class LDAPProcessLock {
public:
    explicit LDAPProcessLock(pthread_mutex_t *(*which)());
    ~LDAPProcessLock();
    LDAPProcessLock(const LDAPProcessLock &) = delete;
    LDAPProcessLock &operator=(const LDAPProcessLock &) = delete;
    int rc() const { return rc_; }
    bool locked() const { return rc_ == 0; }

private:
    pthread_mutex_t *mutex_ = nullptr;
    int rc_;
};

#endif
