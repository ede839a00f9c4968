// The session lock and its helpers: validation and locking of a handle, the
// complete hand-over of the recursive session lock around waits, the request
// and result mutexes, and small string helpers shared by the modules.
#include "internal.h"

#include "libdebug/trace.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace quv {

void SessionMutex::lock()
{
    std::thread::id me = std::this_thread::get_id();
    if (owner_.load(std::memory_order_relaxed) == me) {
        depth_++;
        return;
    }
    mutex_.lock();
    owner_.store(me, std::memory_order_relaxed);
    depth_ = 1;
}

void SessionMutex::unlock()
{
    if (!held_by_me())
        return;
    if (--depth_ == 0) {
        owner_.store(std::thread::id(), std::memory_order_relaxed);
        mutex_.unlock();
    }
}

int SessionMutex::release_all()
{
    if (!held_by_me())
        return 0;
    int depth = depth_;
    depth_ = 0;
    owner_.store(std::thread::id(), std::memory_order_relaxed);
    mutex_.unlock();
    return depth;
}

void SessionMutex::reacquire(int depth)
{
    if (depth <= 0)
        return;
    mutex_.lock();
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
    depth_ = depth;
}

bool SessionMutex::held_by_me() const
{
    return owner_.load(std::memory_order_relaxed) == std::this_thread::get_id();
}

void FairMutex::lock()
{
    uint32_t expected = 0;
    if (state_.compare_exchange_strong(expected, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    std::unique_lock<std::mutex> guard(queue_lock_);
    // Marking the lock contended makes its holder look at the queue; when it
    // was given up meanwhile (nobody can be queued then) it is ours.
    if (state_.exchange(2, std::memory_order_acq_rel) == 0)
        return;
    Waiter self;
    if (tail_ != nullptr)
        tail_->next = &self;
    else
        head_ = &self;
    tail_ = &self;
    // The record stays alive until the hand-over is complete: the holder
    // grants and notifies under queue_lock_, which this wait needs back.
    self.turn.wait(guard, [&self] { return self.granted; });
}

void FairMutex::unlock()
{
    uint32_t expected = 1;
    if (state_.compare_exchange_strong(expected, 0, std::memory_order_release, std::memory_order_relaxed))
        return;
    std::lock_guard<std::mutex> guard(queue_lock_);
    Waiter *next = head_;
    if (next == nullptr) {
        state_.store(0, std::memory_order_release);
        return;
    }
    head_ = next->next;
    if (head_ == nullptr)
        tail_ = nullptr;
    // The lock passes to the first waiter without ever being free.
    state_.store(head_ != nullptr ? 2 : 1, std::memory_order_relaxed);
    next->granted = true;
    next->turn.notify_one();
}

} // namespace quv

bool ldap_valid_session(const LDAP *ld)
{
    return ld != nullptr && std::memcmp(ld->ld_eyecatcher, LDAP_EYECATCHER, sizeof(LDAP_EYECATCHER)) == 0 &&
           ld->ld_lock != nullptr;
}

int ldap_lock_session(LDAP *ld, bool clear_errno)
{
    if (ld == nullptr)
        return LDAP_PARAM_ERROR;
    if (!ldap_valid_session(ld)) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Invalid ld in LDAP_LOCK\n");
        return LDAP_PARAM_ERROR;
    }
    ld->ld_lock->lb_mutex.lock();
    // Cleared once the lock is held, so that no other thread's operation
    // races with the store.
    if (clear_errno)
        ld->ld_errno = LDAP_SUCCESS;
    return 0;
}

void ldap_unlock_session(LDAP *ld)
{
    if (ld == nullptr || ld->ld_lock == nullptr)
        return;
    if (!ld->ld_lock->lb_mutex.held_by_me()) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "Error on pthread_mutex_unlock, ld = 0x%08x, errno = %d\n",
                   static_cast<unsigned int>(reinterpret_cast<uintptr_t>(ld)), EPERM);
        return;
    }
    ld->ld_lock->lb_mutex.unlock();
}

int session_release(LDAP *ld)
{
    if (ld == nullptr || ld->ld_lock == nullptr)
        return 0;
    return ld->ld_lock->lb_mutex.release_all();
}

bool session_retake(LDAP *ld, int depth)
{
    if (!ldap_valid_session(ld))
        return false;
    ld->ld_lock->lb_mutex.reacquire(depth);
    return true;
}

namespace {

thread_local ResultReading *current_reading = nullptr;
thread_local OpeningConnection *current_opening = nullptr;

} // namespace

ResultReading::ResultReading(LDAP *ld) : ld_(ld), outer_(current_reading)
{
    current_reading = this;
}

ResultReading::~ResultReading()
{
    current_reading = outer_;
}

ResultReading *ResultReading::current(const LDAP *ld)
{
    for (ResultReading *r = current_reading; r != nullptr; r = r->outer_)
        if (r->ld_ == ld)
            return r;
    return nullptr;
}

void ResultReading::give_up(LDAP *ld)
{
    ResultReading *reading = current(ld);
    if (reading == nullptr || reading->given_up_ || ld->ld_resultmutex == nullptr)
        return;
    // Every scope of this thread for ld shares the one hold on the mutex.
    for (ResultReading *r = current_reading; r != nullptr; r = r->outer_)
        if (r->ld_ == ld)
            r->given_up_ = true;
    ld->ld_resultmutex->unlock();
}

OpeningConnection::OpeningConnection(LDAP *ld) : ld_(ld), outer_(current_opening)
{
    current_opening = this;
}

OpeningConnection::~OpeningConnection()
{
    current_opening = outer_;
}

LDAP *OpeningConnection::current()
{
    return current_opening != nullptr ? current_opening->ld_ : nullptr;
}

UnlockedWait::UnlockedWait(LDAP *ld) : ld_(ld)
{
    if (ld_ == nullptr) {
        done_ = true;
        return;
    }
    ResultReading::give_up(ld_);
    depth_ = session_release(ld_);
}

bool UnlockedWait::retake()
{
    if (done_)
        return ok_;
    done_ = true;
    ok_ = session_retake(ld_, depth_);
    return ok_;
}

int ldap_mutex_lock(quv::FairMutex *mutex)
{
    if (mutex == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_mutex_lock: Error on pthread_mutex_lock, errno = %d\n", EINVAL);
        return LDAP_LOCAL_ERROR;
    }
    mutex->lock();
    return 0;
}

int ldap_mutex_unlock(quv::FairMutex *mutex)
{
    if (mutex == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_mutex_unlock: Error on pthread_mutex_unlock, errno = %d\n", EINVAL);
        return LDAP_LOCAL_ERROR;
    }
    mutex->unlock();
    return 0;
}

extern "C" void ldap_destroy_threadData(void *datum)
{
    if (datum == nullptr) {
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_destroy_threadData: dataPtr=NULL, errno=%d\n", errno);
        return;
    }
    std::free(datum);
}

namespace {

// The one per-thread-data key of all sessions. It is deleted when the library
// is unloaded, so that a plug-in that links the library and is loaded and
// unloaded again does not use up the process's keys either.
struct SessionThreadKey {
    pthread_key_t key{};
    int rc = -1;
    SessionThreadKey() { rc = pthread_key_create(&key, ldap_destroy_threadData); }
    ~SessionThreadKey()
    {
        if (rc == 0)
            pthread_key_delete(key);
    }
};

} // namespace

int session_thread_key(pthread_key_t *key)
{
    static SessionThreadKey shared;
    if (shared.rc == 0)
        *key = shared.key;
    return shared.rc;
}

char *ldap_strdup(const char *s)
{
    return s == nullptr ? nullptr : strdup(s);
}

bool ldap_replace_string(char **field, const char *value)
{
    std::free(*field);
    *field = nullptr;
    if (value == nullptr)
        return true;
    *field = strdup(value);
    return *field != nullptr;
}

void ldap_memfree(void *p)
{
    std::free(p);
}
