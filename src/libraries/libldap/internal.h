// What the modules of libldap share: the session handle and its locks, the
// request, connection, server and message records, and the internal entry
// points of the session, request and result engine.
//
// Locking contract. Every public operation validates and locks the session
// (ldap_lock_session) and calls a body whose name ends in "_direct"; internal
// callers that hold the lock call the bodies. The session lock is recursive.
// ld_requestmutex serialises writers, ld_resultmutex lets one thread at a time
// wait on and read from the sockets. No thread ever waits for either of them
// while it holds the session lock: it gives the session lock up completely
// (session_release), takes the mutex, and retakes the session lock inside the
// socket wait (do_ldap_select).
#ifndef QUV_LIBLDAP_INTERNAL_H
#define QUV_LIBLDAP_INTERNAL_H

#include <ldap.h>

#include "liblber/internal.h"
#include "text.h"

#include <pthread.h>
#include <sys/socket.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <thread>

namespace quv {

// A recursive lock that can be given up completely and retaken at the same
// depth, so that a thread that entered the session through nested public
// calls still frees it entirely while it waits. Taking and giving it up
// costs one lock pair of the system mutex beneath (none for a nested call);
// a thread giving it up wakes at most one waiting thread.
class SessionMutex {
public:
    void lock();
    void unlock();
    // Gives the lock up entirely; returns the depth held (0 when the calling
    // thread did not hold it).
    int release_all();
    // Takes the lock again at the given depth (nothing for 0).
    void reacquire(int depth);
    bool held_by_me() const;

private:
    std::mutex mutex_;
    // The holder, written only by the holder itself: a thread reading its
    // own id here holds the lock.
    std::atomic<std::thread::id> owner_{};
    // The depth, touched only by the holder.
    int depth_ = 0;
};

// A first-come first-served mutex: a thread that gives it up while others
// wait hands it to the longest waiting one (and wakes only that one), so a
// thread that gives it up and asks for it again at once queues behind the
// threads already waiting, and the reader of the sockets hands over to the
// threads whose messages it has queued. Uncontended, taking and giving it up
// is one atomic operation each.
class FairMutex {
public:
    void lock();
    void unlock();

private:
    struct Waiter {
        std::condition_variable turn;
        bool granted = false;
        Waiter *next = nullptr;
    };
    // 0 free; 1 held; 2 held, with threads perhaps queued (the holder must
    // look at the queue when it gives the lock up).
    std::atomic<uint32_t> state_{0};
    std::mutex queue_lock_;
    Waiter *head_ = nullptr;
    Waiter *tail_ = nullptr;
};

} // namespace quv

// The session lock block: the lock and the per-thread-data key. The key is
// one for the whole process, shared by every session (see
// session_thread_key): a process has only about a thousand keys, and a host
// may hold many more sessions than that.
struct LDAPLockBlock {
    quv::SessionMutex lb_mutex;
    pthread_key_t lb_key;
    // Held by the thread opening the session's default connection, so that
    // the others wait for it (with the session lock given up) instead of
    // opening a second one on the same Sockbuf.
    std::mutex lb_opening;
};

// Descriptor sets of a session: read, write and exception interest, then the
// results of the last wait in the same order. Descriptor d is bit d % 64 of
// word d / 64. Sockets numbered beyond the capacity are refused when they
// are connected.
inline constexpr int SELECT_WORDS = 170;
inline constexpr int SELECT_CAPACITY = SELECT_WORDS * 64; // 10880 descriptors
// The sets have their own lock: the socket wait reads them while the session
// lock is given up. Beside the bitmaps the sets keep the descriptors that
// have any interest bit set, so that a wait and its results touch only the
// session's own sockets, not the whole bitmaps. Should that list fail to
// grow (no memory), si_in_use_incomplete makes the wait scan the bitmaps.
struct LDAPSelectInfo {
    std::mutex si_lock;
    int *si_in_use;
    size_t si_in_use_count;
    size_t si_in_use_capacity;
    bool si_in_use_incomplete;
    // Raised whenever a descriptor gains an interest, so that a wait in
    // progress notices connections opened after it began.
    uint64_t si_generation;
    // Raised when a request some thread may be waiting for ends without a
    // response (it was abandoned): a wait in progress ends early so that its
    // caller looks again.
    uint64_t si_wakeups;
    uint64_t si_read[SELECT_WORDS];
    uint64_t si_write[SELECT_WORDS];
    uint64_t si_exception[SELECT_WORDS];
    uint64_t si_ready_read[SELECT_WORDS];
    uint64_t si_ready_write[SELECT_WORDS];
    uint64_t si_ready_exception[SELECT_WORDS];
};

struct LDAPConn;
struct LDAPRequest;
struct LDAPChased;

// lr_status bits
inline constexpr int LDAP_REQST_INPROGRESS = 0x01;
inline constexpr int LDAP_REQST_CHASINGREFS = 0x02;
inline constexpr int LDAP_REQST_NOTCONNECTED = 0x04;
inline constexpr int LDAP_REQST_WRITING = 0x08;
inline constexpr int LDAP_REQST_AUTOBIND = 0x10;
inline constexpr int LDAP_REQST_RESULTRECEIVED = 0x20;

// lconn_status values
inline constexpr int LDAP_CONNST_BROKEN = 0;
inline constexpr int LDAP_CONNST_NEEDSOCKET = 1;
inline constexpr int LDAP_CONNST_CONNECTING = 2;
inline constexpr int LDAP_CONNST_CONNECTED = 3;

// The bind argument of send_server_request and bind_connection.
inline constexpr int LDAP_BIND_NONE = 0;
inline constexpr int LDAP_BIND_SYNCHRONOUS = 1;
inline constexpr int LDAP_BIND_ASYNCHRONOUS = 2;

// ld_options bits
inline constexpr uint64_t LDAP_BITOPT_REFERRALS = 0x2;
inline constexpr uint64_t LDAP_BITOPT_RESTART = 0x4;

// ld_bind_method after a remembered SASL bind.
inline constexpr int LDAP_BIND_METHOD_SASL = 2;

// A time limit of a session option: none (the zero-filled state) or a value
// of at least zero.
struct LDAPTimeLimit {
    bool tl_set;
    struct timeval tl_value;
};

struct LDAPRequest {
    int lr_msgid;
    int lr_status;
    int lr_outrefcnt;
    int lr_origid;
    int lr_parentcnt;
    int lr_res_msgtype;
    int lr_res_errno;
    char *lr_res_error;
    char *lr_res_matched;
    BerElement *lr_ber;
    LDAPConn *lr_conn;
    LDAPChased *lr_chased;
    char *lr_unfollowed;
    LDAPRequest *lr_parent;
    LDAPRequest *lr_child;
    LDAPRequest *lr_prev;
    LDAPRequest *lr_next;
    // The length of lr_unfollowed, which grows by one URL per search
    // reference that cannot be followed (see append_referral).
    size_t lr_unfollowed_length;
    // On a top-level request: the threads working inside its tree that may
    // give the session lock up meanwhile (a referral being chased), and
    // whether the tree was abandoned while they did (pin_request_tree).
    int lr_pins;
    bool lr_abandon_pending;
    // On a top-level request: the controls element of its own result as the
    // server sent it, kept for a final result rebuilt from the request.
    char *lr_res_ctrls;
    size_t lr_res_ctrls_length;
};

struct LDAPServer {
    char *lsrv_host;
    char *lsrv_dn;
    int lsrv_port;
    LDAPServer *lsrv_next;
};

struct LDAPConn {
    Sockbuf *lconn_sb;
    void *lconn_pblock;
    int lconn_refcnt;
    time_t lconn_lastused;
    int lconn_status;
    LDAPServer *lconn_server;
    char *lconn_instance;
    LDAPConn *lconn_next;
    char *lconn_host;
    // The PDU being read from this connection while its bytes arrive (the
    // sockets are non-blocking), or null.
    BerElement *lconn_ber;
    // Set when the last read found no complete PDU and the socket had
    // nothing more; cleared when a wait reports the socket readable.
    bool lconn_starved;
    // Set while one thread binds this new connection for a referral it
    // chases (see ConnectionBinding): the connection belongs to that thread
    // alone until the bind is over; nobody else sends on it or reads it.
    bool lconn_binding;
    // Bytes of a message given up half-read (its request was abandoned) that
    // are still to come and are read past without being kept.
    ber_len_t lconn_skip;
};

// Gives up the half-read message of each connection that belongs to an
// abandoned request: its buffer is freed and its remaining bytes are read
// past when they come, so the connection stays in step with the server.
void drop_abandoned_partial_messages(LDAP *ld);

// What the attribute walk of an entry (ldap_first_attribute and
// ldap_next_attribute) leaves in its session for the lookups by name, so
// that the values of the attribute just returned are found without
// rescanning the entry. It belongs to one entry, ah_entry, and holds only
// while no message has been freed since it was made (ah_generation, see
// ldap_message_generation), so that it can never describe a freed entry
// whose address came back. The pointers are into the entry's buffer.
struct LDAPAttributeHint {
    const LDAPMessage *ah_entry; // null: nothing is known
    uint64_t ah_generation;
    const char *ah_first;  // the first attribute of the list
    const char *ah_last;   // the attribute last returned, or null
    const char *ah_after;  // just past it
    uint64_t ah_hash;      // of its type (cut, case folded)
    uint64_t ah_before[4]; // bit set of the hashes of every type before it
    bool ah_sequences;     // every attribute after the first, up to it, is a SEQUENCE
};

// A count that ldap_msgfree raises each time it frees messages.
uint64_t ldap_message_generation();

// A received message is one allocation: this record, then the message's
// bytes (the contents of its outer SEQUENCE) and a NUL. It keeps no
// BerElement of its own: each reader makes one over the bytes with
// ldap_message_reader, which costs nothing to build and owns nothing.
struct ldapmsg {
    int lm_msgid;
    int lm_msgtype;
    LDAPMessage *lm_chain;
    LDAPMessage *lm_next;
    // On the first message of a chain: its last message (null when the chain
    // has one message), so that appending costs O(1).
    LDAPMessage *lm_chain_tail;
    ber_len_t lm_length;          // of the bytes, without the NUL
    uint32_t lm_start;            // where reading starts: just past the message id
    unsigned char lm_ber_options; // of the element the message was read with
    signed char lm_utf8;          // its translation settings, -1 for none
    signed char lm_version;
};

// The bytes of a message, right after its record.
inline char *ldap_message_bytes(const LDAPMessage *lm)
{
    return reinterpret_cast<char *>(const_cast<LDAPMessage *>(lm) + 1);
}

struct ldap {
    char ld_eyecatcher[8];
    Sockbuf *ld_sb;
    char *ld_host;
    char *ld_sasl_mechanism;
    int ld_bind_method;
    struct berval ld_sasl_cred;
    int ld_connected;
    int ld_utf8;
    int ld_version;
    unsigned char ld_ber_options;
    int ld_deref;
    int ld_timelimit;
    int ld_sizelimit;
    int ld_errno;
    char *ld_error;
    LDAPControl **ld_sctrls;
    LDAPControl **ld_cctrls;
    char *ld_matched;
    int ld_msgid;
    LDAPRequest *ld_requests;
    LDAPMessage *ld_responses;
    // The ids of the abandoned requests, ascending (abandon.cpp), so that each
    // received message is checked in logarithmic time however many there are.
    int *ld_abandoned;
    size_t ld_abandoned_count;
    size_t ld_abandoned_room;
    char ld_attrbuffer[401];
    int ld_refhoplimit;
    uint64_t ld_options;
    char *ld_defhost;
    int ld_defport;
    LDAPConn *ld_defconn;
    LDAPConn *ld_conns;
    void *ld_pending_pblock;
    LDAPSelectInfo *ld_selectinfo;
    LDAP_REBINDPROC_CALLBACK *ld_rebindproc;
    int ld_ssl_timeout;
    char *ssl_cipher;
    char *ld_ssl_certlabel;
    int sslInUse;
    void *ld_ssl_env;
    // The secure connection holders opened for this session and not yet
    // closed, so that those of connections that broke are closed at teardown.
    void *ld_ssl_holders;
    int ld_option_52;
    int extError;
    int ld_sasl_option;
    LDAPLockBlock *ld_lock;
    int ld_sasl_plugin_result;
    int ld_direct_read;
    quv::FairMutex *ld_resultmutex;
    quv::FairMutex *ld_requestmutex;
    LDAPControl **ld_respctrls;
    // The outstanding requests by message id (request_index.cpp), or null;
    // it is made when a second request joins the tree and goes with the
    // last of them.
    struct LDAPRequestIndex *ld_request_index;
    // LDAP_OPT_NETWORK_TIMEOUT: the limit of each connect attempt.
    LDAPTimeLimit ld_network_timeout;
    // LDAP_OPT_TIMEOUT: the limit of synchronous operations given none.
    LDAPTimeLimit ld_operation_timeout;
    // The largest message accepted from a server (LDAP_OPT_MAX_MESSAGE_SIZE);
    // 0 follows the process-wide value.
    ber_len_t ld_max_message_size;
    // The attribute walk's hint (parse.cpp), under the session lock.
    LDAPAttributeHint ld_attr_hint;
};

// The largest message a session accepts: its own value, else the
// process-wide one, else LDAP_MAX_MESSAGE_SIZE_DEFAULT.
ber_len_t ldap_max_message_size(const LDAP *ld);

inline constexpr char LDAP_EYECATCHER[8] = {'L', 'D', 'A', 'P', ' ', 'H', 'D', 'L'};

// ---- Session handle, lock and options -----------------------------------------

// Validates and locks: 0, 89 (missing or invalid handle) or 82. ld_errno is
// cleared once the lock is held, unless clear_errno is false (the error
// functions report the state of the previous operation).
int ldap_lock_session(LDAP *ld, bool clear_errno = true);
void ldap_unlock_session(LDAP *ld);
bool ldap_valid_session(const LDAP *ld);
// Gives the session lock up entirely (see SessionMutex::release_all).
int session_release(LDAP *ld);
// Validates and retakes the session lock at the given depth; false when the
// handle no longer validates (the lock is then not held).
bool session_retake(LDAP *ld, int depth);
// Gives a new session the defaults set on the default handle (the time
// limits).
void ldap_inherit_default_options(LDAP *ld);
int ldap_mutex_lock(quv::FairMutex *mutex);
int ldap_mutex_unlock(quv::FairMutex *mutex);
extern "C" void ldap_destroy_threadData(void *datum);
// The per-thread-data key of the sessions (destructor ldap_destroy_threadData),
// created on first use and deleted when the library is unloaded: 0, or the
// system's code when it cannot be created.
int session_thread_key(pthread_key_t *key);

// RAII form of the validation-and-lock step of a public operation.
class SessionGuard {
public:
    explicit SessionGuard(LDAP *ld, bool clear_errno = true) : ld_(ld), rc_(ldap_lock_session(ld, clear_errno)) {}
    ~SessionGuard()
    {
        if (rc_ == 0)
            ldap_unlock_session(ld_);
    }
    SessionGuard(const SessionGuard &) = delete;
    SessionGuard &operator=(const SessionGuard &) = delete;
    int rc() const { return rc_; }
    bool locked() const { return rc_ == 0; }

private:
    LDAP *ld_;
    int rc_;
};

// The connection that the calling thread is binding, for the duration of
// the bind: the bind request goes to it and its response is read from it
// alone, by this thread, with the session lock given up while it waits.
// Nothing of the session that other threads use (the default connection,
// the way they read) changes meanwhile. With hide set (a synchronous bind)
// the connection is kept from every other thread until the bind is over;
// then, when it is still open, it is waited on like any other.
class ConnectionBinding {
public:
    ConnectionBinding(LDAP *ld, LDAPConn *lc, bool hide);
    ~ConnectionBinding();
    ConnectionBinding(const ConnectionBinding &) = delete;
    ConnectionBinding &operator=(const ConnectionBinding &) = delete;
    // The connection the calling thread binds on ld, or null.
    static LDAPConn *current(const LDAP *ld);

private:
    LDAP *ld_;
    LDAPConn *lc_;
    bool hide_;
    ConnectionBinding *outer_;
};

// Marks, for its scope, that the calling thread holds ld's result mutex to
// read responses. A wait on a socket inside that reading (the connect and
// the bind of a referral being chased) gives the mutex up for good, so that
// the other threads keep reading their own responses meanwhile (one of them
// may be waiting for what the chase will send); the reader then finishes
// the message in hand without it and must not give it up again.
class ResultReading {
public:
    explicit ResultReading(LDAP *ld);
    ~ResultReading();
    ResultReading(const ResultReading &) = delete;
    ResultReading &operator=(const ResultReading &) = delete;
    // True once a wait inside the scope gave the result mutex up.
    bool given_up() const { return given_up_; }
    // The innermost scope of the calling thread for ld, or null.
    static ResultReading *current(const LDAP *ld);
    // Gives the result mutex up when the calling thread still holds it for
    // ld's reading.
    static void give_up(LDAP *ld);

private:
    LDAP *ld_;
    ResultReading *outer_;
    bool given_up_ = false;
};

// Marks, for its scope, that the calling thread opens a new connection of
// ld that no other thread can see yet: the waits of its connect and of its
// secure handshake are made with the session's locks given up.
class OpeningConnection {
public:
    explicit OpeningConnection(LDAP *ld);
    ~OpeningConnection();
    OpeningConnection(const OpeningConnection &) = delete;
    OpeningConnection &operator=(const OpeningConnection &) = delete;
    // The session the calling thread opens a connection for, or null.
    static LDAP *current();

private:
    LDAP *ld_;
    OpeningConnection *outer_;
};

// One wait on a socket with the session lock given up entirely and, when
// the calling thread reads responses (ResultReading), the result mutex for
// good. The session lock is taken back when it ends. ld may be null:
// nothing is given up.
class UnlockedWait {
public:
    explicit UnlockedWait(LDAP *ld);
    ~UnlockedWait() { retake(); }
    UnlockedWait(const UnlockedWait &) = delete;
    UnlockedWait &operator=(const UnlockedWait &) = delete;
    // Takes the locks back now; false when the session no longer validates
    // (its lock is then not held).
    bool retake();

private:
    LDAP *ld_;
    int depth_ = 0;
    bool done_ = false;
    bool ok_ = true;
};

// The connection the calling thread's requests without a server of their
// own go to: the one it binds (ConnectionBinding), else the default one.
LDAPConn *session_connection(LDAP *ld);
// True while lc is on the session's connection list.
bool connection_alive(LDAP *ld, const LDAPConn *lc);

// ---- Session creation and connections ---------------------------------------------

int open_default_connection(LDAP *ld);
int open_ldap_connection(LDAP *ld, Sockbuf *sb, const char *hosts, int defport, char **instance,
                         char **connected_host, int async);
char *auto_server_locate(LDAPServerQuery *query, int want_ssl);
// Releases a session (see ldap_free_session in unbind.cpp).
int ldap_free_session(LDAP *ld, int unbind, int mutexes);
int send_unbind(LDAP *ld, Sockbuf *sb);

// Sockets and waits.
// The last failed connect attempt: the address (numeric) and port tried, and
// why it failed (an errno value; ETIMEDOUT when the network time-out ran out).
struct LDAPConnectFailure {
    char lcf_address[1100];
    int lcf_port;
    int lcf_error;
    // A fixed text that says more than lcf_error (a resolver failure), or null.
    const char *lcf_reason;
};
// The system's text for an errno value, in buffer (thread-safe).
const char *ldap_errno_text(int error, char *buffer, size_t size);
// A step that each connected address of a host must pass before it counts
// as the connection (the secure layer). run returns 0 to accept the
// address, or a result code: with *move_on set the failure was one of the
// transport (the next address is tried, *error and *reason say why, for
// the trace and the failure note); otherwise the code ends the attempt.
struct LDAPConnectStep {
    int (*run)(void *context, Sockbuf *sb, bool *move_on, int *error, const char **reason);
    void *context;
};
// The secure layer of a session made for SSL as a connect step (the
// context of ldap_run_secure_step).
struct LDAPSecureStep {
    LDAP *ld;
    const char *host;  // the name the server's certificate is checked against
    const char *trace; // the error trace of a failed open, with the code
    bool hard_failure; // set when a failure ended the attempt
};
int ldap_run_secure_step(void *context, Sockbuf *sb, bool *move_on, int *error, const char **reason);
// Connects sb to host (or, without one, to the IPv4 address) and port; each
// attempt waits at most limit when one is set. A failed attempt is noted in
// failure when it is given. With a step, every connected address must pass
// it; the result is then the step's code when the last address failed it.
int connect_to_host(Sockbuf *sb, const char *host, unsigned long address, int port, int async, int *pending,
                    char **canonical, const LDAPTimeLimit *limit = nullptr, LDAPConnectFailure *failure = nullptr,
                    const LDAPConnectStep *step = nullptr);
void ldap_close_socket(Sockbuf *sb);
void ldap_mark_select_read(LDAP *ld, Sockbuf *sb);
void ldap_mark_select_write(LDAP *ld, Sockbuf *sb);
void ldap_mark_select_exception(LDAP *ld, Sockbuf *sb);
void ldap_mark_select_clear(LDAP *ld, Sockbuf *sb);
int ldap_is_read_ready(LDAP *ld, Sockbuf *sb);
int ldap_is_write_ready(LDAP *ld, Sockbuf *sb);
int ldap_is_exception_ready(LDAP *ld, Sockbuf *sb);
// Clears the socket's bits in the result sets of the last wait.
void ldap_mark_select_clear_ready(LDAP *ld, Sockbuf *sb);
// Ends the waits for input in progress on ld (see si_wakeups); they report
// an interruption, after which their callers look again.
void ldap_wake_waits(LDAP *ld);
// How often the waits of ld have been woken so far: taken before a wait's
// caller last looks at what has arrived, it makes the wait end at once for a
// wake-up that came after that look.
uint64_t ldap_wake_count(LDAP *ld);
LDAPSelectInfo *ldap_new_select_info();
void ldap_free_select_info(LDAPSelectInfo *sets);
// Waits (the caller has given up the session lock, holding `depth` levels of
// it before) and retakes the session lock at that depth. mode 1: until sb
// can be written; mode 0: for input on the read-interest sockets. Returns the
// number of ready descriptors, 0 on time-out, -1 on failure, -99 when the
// session could not be retaken. A wait for input also ends, like an
// interrupted one (-1, EINTR), on a wake-up after woken_since when given
// (see ldap_wake_count), else after its start.
int do_ldap_select(LDAP *ld, struct timeval *timeout, Sockbuf *sb, int mode, int depth,
                   const uint64_t *woken_since = nullptr);
char *host_connected_to(Sockbuf *sb);
int ldap_get_connected_host(LDAP *ld, LDAPConn *conn, char **host);

// ---- Requests and server connections ------------------------------------------

BerElement *alloc_ber_with_options(LDAP *ld);
// Sends an operation's request (ber, taken over) on the default connection,
// opening it first when needed: the message id, or -1 with ld_errno set
// (LDAP_SERVER_DOWN when nothing more precise is known).
int send_initial_request(LDAP *ld, int msgtype, const char *dn, BerElement *ber);
// *linked, when given, becomes true once the new request has been linked
// into its tree (a failure after that frees it, which lowers its parent's
// lr_outrefcnt).
int send_server_request(LDAP *ld, BerElement *ber, int msgid, LDAPRequest *parentreq, LDAPServer *srvlist,
                        LDAPConn *lc, int bind, bool *linked = nullptr);
int flush_request(LDAP *ld, LDAPRequest *lr);
LDAPConn *new_connection(LDAP *ld, LDAPServer **srvlistp, int use_ldsb, int connect);
LDAPConn *find_connection(LDAP *ld, LDAPServer *srvlist, int any);
void use_connection(LDAP *ld, LDAPConn *lc);
void free_connection(LDAP *ld, LDAPConn *lc, int force, int unbind);
int bind_connection(LDAP *ld, LDAPConn *lc, int bind);
void free_request(LDAP *ld, LDAPRequest *lr);
LDAPRequest *find_request_by_msgid(LDAP *ld, int msgid);
// The index behind find_request_by_msgid: every request, top-level or
// child, is added once it is linked into its tree and removed before it is
// freed. Without an index (no memory for it) the tree is walked.
void request_index_add(LDAP *ld, LDAPRequest *lr);
void request_index_remove(LDAP *ld, LDAPRequest *lr);
LDAPRequest *request_index_find(LDAP *ld, int msgid, bool *indexed);
LDAPRequest *next_request_in_tree(LDAPRequest *lr);
// Keeps lr's tree from being freed by an abandon while the calling thread
// works inside it and gives the session lock up (chasing a referral, writing
// a request that waited for its bind); returns the top-level request. The
// abandon is carried out by unpin_request_tree, which returns true when it
// freed the tree.
LDAPRequest *pin_request_tree(LDAPRequest *lr);
bool unpin_request_tree(LDAP *ld, LDAPRequest *top);
void free_servers(LDAPServer *srvlist);
void dump_connection(LDAP *ld, LDAPConn *lconns, int all);
void dump_requests_and_responses(LDAP *ld);
void dump_session(LDAP *ld);

// ---- Result collection ----------------------------------------------------------

int ldap_result_direct(LDAP *ld, int msgid, int all, struct timeval *timeout, LDAPMessage **result);
int ldap_msgdelete_direct(LDAP *ld, int msgid);
bool ldap_abandoned(LDAP *ld, int msgid);
int ldap_mark_abandoned(LDAP *ld, int msgid);
void merge_error_info(LDAP *ld, LDAPRequest *parent, LDAPRequest *lr);
// A new message holding the bytes of ber, to be read from ber's position;
// ber is freed. Null when memory runs out, ber left to the caller.
LDAPMessage *ldap_new_message(int msgid, int msgtype, BerElement *ber);
// Sets *reader to an element reading lm from just past its message id, as
// the element it was received with read it. The element points into lm's
// bytes and owns nothing: it needs no freeing (a ber_dup copy of it is
// freed with ber_free(copy, 0)) and lives no longer than lm.
void ldap_message_reader(const LDAPMessage *lm, BerElement *reader);

// ---- Referral chasing ---------------------------------------------------------

// errlenp, when given, is the length of *errstrp as append_referral keeps it.
int chase_v3_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int *hadrefp, char **refs,
                       size_t *errlenp = nullptr);
int chase_referrals(LDAP *ld, LDAPRequest *lr, char **errstrp, int *hadrefp);
int chase_next_v3_referral(LDAP *ld, LDAPRequest *lr, LDAPRequest *origreq, LDAPChased *chased);
// Appends the URL text s to the unfollowed-referral text *strp ("Referral:\n"
// and the URLs, one a line; after an ordinary error text on a line of its
// own). lengthp, when given, holds the length of *strp (0 when there is
// none) and is kept up to date, so that a text that grows by many pieces is
// not measured each time. 0, or -1 with *strp freed and ld_errno 90.
int append_referral(LDAP *ld, char **strp, const char *s, size_t *lengthp = nullptr);
// A new request element for the operation of origber (the rewound request
// of a top-level request) with message id msgid, aimed at the URL: its DN,
// and for a search its scope and filter, replace the request's own when the
// URL gives them. Null with ld_errno set on failure.
BerElement *re_encode_request(LDAP *ld, BerElement *origber, int msgid, LDAPURLDesc *ludp);
// Frees the referral records of a top-level request.
void free_chased_referrals(LDAPChased *chased);
// The record of lr's tree whose current child request id is msgid, or null.
LDAPChased *find_chased_referral(LDAPRequest *toplevel, int msgid);

// ---- LDAP URLs ----------------------------------------------------------------------

// Parses a URL and leaves unresolved what it does not give: port -1 (ldap)
// or -2 (ldaps), scope -1, no filter. 0 or an LDAP_URL_ERR_* code (21 for a
// port that is not a number).
int ldap_url_parse_internal(const char *url, LDAPURLDesc **ludpp);

// ---- Operations -------------------------------------------------------------------

int ldap_abandon_direct(LDAP *ld, int msgid);
int do_abandon(LDAP *ld, int origid, int msgid, LDAPControl **serverctrls, LDAPControl **clientctrls);
int ldap_simple_bind_direct(LDAP *ld, const char *dn, const char *passwd);
int ldap_simple_bind_s_direct(LDAP *ld, const char *dn, const char *passwd);
int ldap_bind_direct(LDAP *ld, const char *dn, const char *passwd, int method);
int ldap_bind_s_direct(LDAP *ld, const char *dn, const char *passwd, int method);
int ldap_sasl_bind_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                          LDAPControl **serverctrls, LDAPControl **clientctrls, int *msgidp);
int ldap_sasl_bind_s_direct(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                            LDAPControl **serverctrls, LDAPControl **clientctrls, struct berval **servercredp);
int ldap_sasl_bind_s_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                 LDAPControl **serverctrls, LDAPControl **clientctrls,
                                 struct berval **servercredp);
int ldap_parse_sasl_bind_result_direct(LDAP *ld, LDAPMessage *res, struct berval **servercredp, int freeit);
int ldap_search_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly);
int ldap_search_st_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                          struct timeval *timeout, LDAPMessage **res);
int ldap_search_ext_direct(LDAP *ld, const char *base, int scope, const char *filter, char **attrs, int attrsonly,
                           LDAPControl **serverctrls, LDAPControl **clientctrls, struct timeval *timeout,
                           int sizelimit, int *msgidp);
BerElement *ldap_build_search_req(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                                  int attrsonly);
void *v3_build_search_request(LDAP *ld, const char *base, int scope, const char *filter, char **attrs,
                              int attrsonly, LDAPControl **serverctrls, int sizelimit, struct timeval *timeout);
int put_filter(BerElement *ber, const char *str, int nested);
int ldap_result2error_direct(LDAP *ld, LDAPMessage *res, int freeit);
// The wait of a synchronous operation: ldap_result for the whole response
// to msgid, limited by timeout or, without one, by the session's operation
// time-out (LDAP_OPT_TIMEOUT). When the limit runs out the request is
// abandoned, what was received of it is freed, ld_errno is LDAP_TIMEOUT and
// the result -1.
int wait_for_response(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res);
// Waits for the whole response to msgid and turns it into a result code (the
// message is freed); ld_errno when no response could be read.
int wait_for_result(LDAP *ld, int msgid);
// Waits up to timeout for the whole result of the search msgid into *res. A
// time-out abandons the search and gives LDAP_TIMEOUT; else the result code
// of the response, which stays in *res for the caller.
int wait_for_search_result(LDAP *ld, int msgid, struct timeval *timeout, LDAPMessage **res);

// ---- Controls ---------------------------------------------------------------------

int put_ctrls_into_ber(BerElement *ber, LDAPControl **ctrls);
int get_ctrls_from_ber(BerElement *ber, LDAPControl ***ctrlsp);
int verify_and_set_request_controls(LDAP *ld, LDAPControl ***serverctrlsp, LDAPControl ***clientctrlsp);
bool ldap_any_critical(LDAPControl **ctrls);
// Client controls are not understood by this library: true, with ld_errno
// LDAP_PARAM_ERROR, when one of clientctrls (the session's when none are
// given) is critical.
bool refuse_critical_client_controls(LDAP *ld, LDAPControl **clientctrls);

// ---- Result codes ---------------------------------------------------------------

namespace quv {
// The text of a code of the result code table, or null for a code outside it
// (ldap_err2string gives "Unknown error" for those).
const char *result_code_text(int code);
} // namespace quv

// ---- Modules built by other parts of the library ---------------------------------

// Secure connections: starts SSL on a connected socket (0 or a code); closes
// a connection's secure layer; drops the session's environment reference.
int open_ssl_connection(LDAP *ld, Sockbuf *sb);
// The same, checking the server's certificate against host (a name or an
// address; null: the peer's numeric address).
int open_ssl_connection_to_host(LDAP *ld, Sockbuf *sb, const char *host);
void ssl_close_direct(LDAP *ld, Sockbuf *sb);
void ssl_drop_session_environment(LDAP *ld);
// Client plug-ins: runs the close function of a connection's parameter block
// (when call_close) and frees the block.
void ldap_release_connection_pblock(void *pblock, bool call_close);

// ---- Small helpers -----------------------------------------------------------------

// Path and string utilities. The joins return new strings (null for a
// missing argument or no memory): ldap_path_join cuts a copy of path at its
// last sep and appends sep and name ("%s%s" when sep is 0); ldap_path_join3
// puts middle before the sep. ldap_path_tail points into path after its
// last sep (null when there is none). ldap_join_list gives first, then "/"
// and each list entry, then "/" and last. ldap_split_words splits a new copy
// of text at blanks, tabs and line feeds into at most max words (array holds
// max + 1 entries, null-terminated); the copy starts at array[0] when text
// does not begin with white space and is the caller's (none when no word).
bool ldap_is_blank(int c);
char *ldap_path_join(const char *path, char sep, const char *name);
char *ldap_path_join3(const char *path, char sep, const char *middle, const char *name);
const char *ldap_path_tail(const char *path, char sep);
char *ldap_join_list(const char *first, const char *const *list, const char *last);
bool ldap_file_exists(const char *path);
int ldap_set_locpath();
int ldap_split_words(const char *text, int max, int *count, char **array);
int ldap_make_parent_dirs(const char *path);
// Reentrant host look-ups: *buffer (released with free) starts with the
// struct hostent, followed by its data. 0, 89, 90 or the resolver's code.
int oxr_gethostbyname(const char *name, char **buffer, size_t *size);
int oxr_gethostbyaddr(const void *address, socklen_t length, int family, char **buffer, size_t *size);

char *ldap_strdup(const char *s);
// Replaces *field by a copy of value (null for null); false when the copy
// failed (the field is then null).
bool ldap_replace_string(char **field, const char *value);

#endif
