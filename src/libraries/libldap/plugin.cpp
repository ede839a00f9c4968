// The registry of client plug-ins, their loading and initialisation, the
// SASL bind through a plug-in, and the release of the parameter block that
// a bind leaves with its connection.
//
// A plug-in is a shared library with an initialisation function (by default
// "ldap_plugin_init"). Registration loads the library, calls that function
// with a parameter block holding the plug-in type, and records the work
// entry the function left under LDAP_PB_PLUGIN_ENTRY. Plug-ins stay
// registered, and their libraries loaded, for the life of the process.
#include "dl.h"
#include "internal.h"
#include "plugin_internal.h"

#include "libdebug/trace.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <strings.h>

namespace {

// The most plug-in descriptions one list may hold.
constexpr int max_listed_plugins = 63;

// The registry and the most recently loaded library, both guarded by the
// plug-in lock.
LDAPLinkList registry;
LDAPDlHandle *last_loaded = nullptr;

struct PBlockDeleter {
    void operator()(LDAPPBlock *pb) const { ldap_pblock_free(pb); }
};
using PBlockPointer = std::unique_ptr<LDAPPBlock, PBlockDeleter>;

// Copies a text that may be null: false only when a present text could not
// be copied.
bool copy_text(char **to, const char *from)
{
    *to = nullptr;
    if (from == nullptr)
        return true;
    *to = strdup(from);
    return *to != nullptr;
}

void free_desc_texts(LDAPPluginDesc *desc)
{
    std::free(desc->plugin_type);
    std::free(desc->plugin_subtype);
    std::free(desc->plugin_path);
    std::free(desc->plugin_init_function);
    std::free(desc->plugin_args);
}

bool copy_desc_texts(LDAPPluginDesc *to, const LDAPPluginDesc *from)
{
    if (copy_text(&to->plugin_type, from->plugin_type) && copy_text(&to->plugin_subtype, from->plugin_subtype) &&
        copy_text(&to->plugin_path, from->plugin_path) &&
        copy_text(&to->plugin_init_function, from->plugin_init_function) &&
        copy_text(&to->plugin_args, from->plugin_args))
        return true;
    free_desc_texts(to);
    return false;
}

void free_entry(LDAPPluginEntry *entry)
{
    if (entry == nullptr)
        return;
    free_desc_texts(&entry->pe_desc);
    std::free(entry->pe_argv);
    std::free(entry->pe_argument_text);
    std::free(entry);
}

// Splits the entry's argument text at blanks and tabs into its argument
// vector: at most LDAP_PLUGIN_MAX_ARGS arguments (words beyond are
// ignored), followed by a null pointer. False when memory runs out.
bool split_arguments(LDAPPluginEntry *entry)
{
    entry->pe_argv = static_cast<char **>(std::calloc(LDAP_PLUGIN_MAX_ARGS + 1, sizeof(char *)));
    if (entry->pe_argv == nullptr)
        return false;
    entry->pe_argc = 0;
    if (!copy_text(&entry->pe_argument_text, entry->pe_desc.plugin_args))
        return false;
    char *text = entry->pe_argument_text;
    if (text == nullptr)
        return true;
    char *end = text + std::strlen(text);
    char *at = text;
    while (at < end && entry->pe_argc < LDAP_PLUGIN_MAX_ARGS) {
        while (at < end && (*at == ' ' || *at == '\t'))
            at++;
        if (at == end)
            break;
        entry->pe_argv[entry->pe_argc++] = at;
        while (at < end && *at != ' ' && *at != '\t')
            at++;
        if (at < end)
            *at++ = '\0';
    }
    return true;
}

// A registry entry for desc with its work entry and initialisation
// function, or null when memory runs out.
LDAPPluginEntry *make_entry(const LDAPPluginDesc *desc, LDAPPluginFunction *work, LDAPPluginFunction *init)
{
    auto *entry = static_cast<LDAPPluginEntry *>(std::calloc(1, sizeof(LDAPPluginEntry)));
    if (entry == nullptr)
        return nullptr;
    if (!copy_desc_texts(&entry->pe_desc, desc) || !split_arguments(entry)) {
        free_entry(entry);
        return nullptr;
    }
    entry->pe_entry = work;
    entry->pe_init = init;
    entry->pe_node.ln_data = &entry->pe_desc;
    return entry;
}

// The library path with the extension of its file name replaced by "so"
// (".so" appended when the file name has none), newly allocated. Only the
// last component counts, so that a '.' in a directory name is left alone.
char *shared_library_path(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    const char *name = slash != nullptr ? slash + 1 : path;
    const char *dot = std::strrchr(name, '.');
    size_t stem = dot != nullptr ? static_cast<size_t>(dot - path) : std::strlen(path);
    auto *result = static_cast<char *>(std::malloc(stem + sizeof(".so")));
    if (result == nullptr)
        return nullptr;
    std::memcpy(result, path, stem);
    std::memcpy(result + stem, ".so", sizeof(".so"));
    return result;
}

LDAPPluginFunction *as_function(void *address)
{
    return reinterpret_cast<LDAPPluginFunction *>(address);
}

// Gives a bind's block to the slot of a connection or of the session; a
// block left there by an earlier bind is released, with its close function.
void attach_block(void **slot, LDAPPBlock *pb)
{
    if (*slot != nullptr)
        ldap_release_connection_pblock(*slot, true);
    *slot = pb;
}

void *as_value(int number)
{
    return reinterpret_cast<void *>(static_cast<intptr_t>(number));
}

// Fills the block for a bind. Other mechanisms than GSSAPI get the bind DN;
// GSSAPI gets the session's SASL option value and the address of the field
// it writes its result to.
int fill_bind_block(LDAP *ld, LDAPPBlock *pb, const LDAPPluginEntry *entry, bool gssapi, const char *dn,
                    const struct berval *cred, LDAPControl **serverctrls, LDAPControl **clientctrls,
                    const char *host)
{
    struct Setting {
        int key;
        void *value;
    };
    const Setting common[] = {
        {LDAP_PB_LD, ld},
        {LDAP_PB_PLUGIN_TYPE, entry->pe_desc.plugin_type},
        {LDAP_PB_PLUGIN_ARGC, as_value(entry->pe_argc)},
        {LDAP_PB_PLUGIN_ARGV, entry->pe_argv},
        {LDAP_PB_SASL_MECHANISM, entry->pe_desc.plugin_subtype},
        {LDAP_PB_BIND_CRED, const_cast<struct berval *>(cred)},
        {LDAP_PB_SERVER_CONTROLS, serverctrls},
        {LDAP_PB_CLIENT_CONTROLS, clientctrls},
        {LDAP_PB_HOST, const_cast<char *>(host)},
    };
    for (const Setting &setting : common) {
        if (ldap_pblock_set(pb, setting.key, setting.value) != LDAP_SUCCESS)
            return LDAP_NO_MEMORY;
    }
    int rc;
    if (gssapi) {
        rc = ldap_pblock_set(pb, LDAP_PB_OPT54_VALUE, as_value(ld->ld_sasl_option));
        if (rc == LDAP_SUCCESS)
            rc = ldap_pblock_set(pb, LDAP_PB_OPT55_ADDR, &ld->ld_sasl_plugin_result);
    } else {
        rc = ldap_pblock_set(pb, LDAP_PB_BIND_DN, const_cast<char *>(dn));
    }
    return rc == LDAP_SUCCESS ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}

// The bind's own arguments are only valid during the call; the block stays
// with the connection, so they are cleared from it afterwards.
void clear_call_arguments(LDAPPBlock *pb)
{
    for (int key : {LDAP_PB_BIND_DN, LDAP_PB_BIND_CRED, LDAP_PB_SERVER_CONTROLS, LDAP_PB_CLIENT_CONTROLS}) {
        void *value = nullptr;
        if (ldap_pblock_get(pb, key, &value) == 0)
            ldap_pblock_set(pb, key, nullptr);
    }
}

// Finds the plug-in registered for a SASL mechanism, registering it from
// the configuration on first use: 0 and the entry, or the code to return.
int find_sasl_plugin(const char *mechanism, LDAPPluginEntry **found)
{
    char sasl[] = "sasl";
    LDAPPluginDesc key = {sasl, const_cast<char *>(mechanism), nullptr, nullptr, nullptr};
    *found = ldap_find_plugin(&key);
    if (*found != nullptr)
        return LDAP_SUCCESS;
    int rc = ldap_read_conf_file(ldap_conf_list());
    if (rc != LDAP_SUCCESS)
        return rc;
    char plugin[] = "plugin";
    char *wanted[] = {plugin, sasl, const_cast<char *>(mechanism)};
    LDAPConfEntry *conf = ldap_find_conf_entry(ldap_conf_list(), wanted);
    if (conf == nullptr)
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    LDAPPluginDesc desc = {conf->ce_tokens[LDAP_CONF_TYPE], conf->ce_tokens[LDAP_CONF_SUBTYPE],
                           conf->ce_tokens[LDAP_CONF_PATH], conf->ce_tokens[LDAP_CONF_INIT_FUNCTION],
                           conf->ce_tokens[LDAP_CONF_ARGS]};
    rc = ldap_register_plugin(&desc, 0);
    if (rc != LDAP_SUCCESS)
        return rc;
    *found = ldap_find_plugin(&key);
    return *found != nullptr ? LDAP_SUCCESS : LDAP_PLUGIN_NOT_INITIALIZED;
}

} // namespace

int ldap_gpt_eval(const LDAPLinkNode *entry, const void *key)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_gpt_eval()\n");
    if (entry == nullptr || entry->ln_data == nullptr || key == nullptr)
        return 0;
    auto *have = static_cast<const LDAPPluginDesc *>(entry->ln_data);
    auto *wanted = static_cast<const LDAPPluginDesc *>(key);
    return have->plugin_type != nullptr && wanted->plugin_type != nullptr && have->plugin_subtype != nullptr &&
           wanted->plugin_subtype != nullptr && std::strcmp(have->plugin_type, wanted->plugin_type) == 0 &&
           std::strcmp(have->plugin_subtype, wanted->plugin_subtype) == 0;
}

LDAPPluginEntry *ldap_find_plugin_locked(const LDAPPluginDesc *key)
{
    LDAPLinkNode *node = nullptr;
    if (ldap_link_find(ldap_gpt_eval, &registry, key, &node) != 0)
        return nullptr;
    return reinterpret_cast<LDAPPluginEntry *>(node);
}

LDAPPluginEntry *ldap_find_plugin(const LDAPPluginDesc *key)
{
    LDAPProcessLock lock(ldap_plugin_lock);
    if (!lock.locked())
        return nullptr;
    return ldap_find_plugin_locked(key);
}

int ldap_plugin_registered(const LDAPPluginDesc *key)
{
    return ldap_find_plugin(key) != nullptr ? 1 : 0;
}

int ldap_add_plugin(LDAPPluginEntry *entry)
{
    if (entry == nullptr)
        return LDAP_LOCAL_ERROR;
    ldap_link_append(&registry, &entry->pe_node);
    return LDAP_SUCCESS;
}

int ldap_load_plugin(const char *path)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_load_plugin(): %s\n", path != nullptr ? path : "NULL");
    if (path == nullptr)
        return LDAP_PLUGIN_NOT_LOADED;
    char *library = shared_library_path(path);
    if (library == nullptr)
        return LDAP_NO_MEMORY;
    LDAPDlHandle *holder = ldap_dlopen(library, 0);
    std::free(library);
    if (holder == nullptr)
        return LDAP_PLUGIN_NOT_LOADED;
    // Libraries are never unloaded: the holder of the previous one goes, its
    // library stays.
    std::free(last_loaded);
    last_loaded = holder;
    return LDAP_SUCCESS;
}

int ldap_register_plugin(LDAPPluginDesc *desc, int load)
{
    if (desc == nullptr)
        return LDAP_PARAM_ERROR;
    if (desc->plugin_type != nullptr && desc->plugin_subtype != nullptr && desc->plugin_path != nullptr)
        LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_register_plugin()\ntype=%s  subtype=%s  path=%s\n", desc->plugin_type,
                   desc->plugin_subtype, desc->plugin_path);
    ldap_read_conf_file(ldap_conf_list());
    LDAPProcessLock lock(ldap_plugin_lock);
    if (!lock.locked())
        return LDAP_LOCK_ERROR;

    LDAPPluginEntry *registered = ldap_find_plugin_locked(desc);
    if (!load && registered == nullptr)
        load = 1;
    PBlockPointer pb(ldap_pblock_new());
    if (pb == nullptr)
        return LDAP_NO_MEMORY;
    if (ldap_pblock_set(pb.get(), LDAP_PB_PLUGIN_TYPE, desc->plugin_type) != LDAP_SUCCESS)
        return LDAP_OPERATIONS_ERROR;

    // A plug-in that is registered already is initialised again through its
    // own function, whatever library was loaded last.
    LDAPPluginFunction *init;
    if (load) {
        int rc = ldap_load_plugin(desc->plugin_path);
        if (rc != LDAP_SUCCESS)
            return rc;
        const char *name = desc->plugin_init_function != nullptr ? desc->plugin_init_function : LDAP_PLUGIN_INIT_NAME;
        init = as_function(ldap_dlsym(last_loaded, name));
    } else {
        init = registered->pe_init;
    }
    if (init == nullptr)
        return LDAP_PLUGIN_FUNCTION_NOT_RESOLVED;
    if (init(pb.get()) != 0)
        return LDAP_PLUGIN_NOT_INITIALIZED;
    if (!load)
        return LDAP_SUCCESS;

    void *work = nullptr;
    if (ldap_pblock_get(pb.get(), LDAP_PB_PLUGIN_ENTRY, &work) != 0 || work == nullptr)
        return LDAP_OPERATIONS_ERROR;
    LDAPPluginEntry *entry = make_entry(desc, as_function(work), init);
    if (entry == nullptr)
        return LDAP_NO_MEMORY;
    int rc = ldap_add_plugin(entry);
    if (rc != LDAP_SUCCESS)
        free_entry(entry);
    return rc;
}

int ldap_register_plugin_always(LDAPPluginDesc *desc)
{
    return ldap_register_plugin(desc, 1);
}

int ldap_get_plugin_list(LDAPPluginDesc ***list)
{
    if (list == nullptr)
        return LDAP_PARAM_ERROR;
    *list = nullptr;
    LDAPProcessLock lock(ldap_plugin_lock);
    if (!lock.locked())
        return LDAP_LOCK_ERROR;
    int count = ldap_link_count(&registry);
    if (count == 0)
        return LDAP_SUCCESS;
    if (count > max_listed_plugins)
        return LDAP_PARAM_ERROR;
    auto **descs = static_cast<LDAPPluginDesc **>(std::calloc(static_cast<size_t>(count) + 1, sizeof(LDAPPluginDesc *)));
    if (descs == nullptr)
        return LDAP_NO_MEMORY;
    int i = 0;
    for (LDAPLinkNode *node = registry.ll_first; node != nullptr; node = node->ln_next, i++) {
        auto *copy = static_cast<LDAPPluginDesc *>(std::calloc(1, sizeof(LDAPPluginDesc)));
        if (copy == nullptr || !copy_desc_texts(copy, static_cast<const LDAPPluginDesc *>(node->ln_data))) {
            std::free(copy);
            for (int j = 0; j < i; j++) {
                free_desc_texts(descs[j]);
                std::free(descs[j]);
            }
            std::free(descs);
            return LDAP_NO_MEMORY;
        }
        descs[i] = copy;
    }
    *list = descs;
    return LDAP_SUCCESS;
}

int ldap_free_plugin_list(LDAPPluginDesc ***list)
{
    if (list == nullptr)
        return LDAP_SUCCESS;
    LDAPProcessLock lock(ldap_plugin_lock);
    if (!lock.locked())
        return LDAP_LOCK_ERROR;
    if (*list != nullptr) {
        for (LDAPPluginDesc **desc = *list; *desc != nullptr; desc++) {
            free_desc_texts(*desc);
            std::free(*desc);
        }
        std::free(*list);
    }
    *list = nullptr;
    return LDAP_SUCCESS;
}

int ldap_sasl_bind_s_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                 LDAPControl **serverctrls, LDAPControl **clientctrls,
                                 struct berval **servercredp)
{
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_sasl_bind_s_call_plugin \n");
    // The plug-in checks what the server sends back itself; the caller gets
    // no server credentials from it.
    if (servercredp != nullptr)
        *servercredp = nullptr;
    if (mechanism == nullptr) {
        ld->ld_errno = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
        return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    }
    LDAPPluginEntry *entry = nullptr;
    int rc = find_sasl_plugin(mechanism, &entry);
    if (rc != LDAP_SUCCESS) {
        ld->ld_errno = rc;
        return rc;
    }

    LDAPPBlock *block = ldap_pblock_new();
    if (block == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
    }
    bool gssapi = strcasecmp(mechanism, LDAP_SASL_GSSAPI) == 0;
    const char *host = ld->ld_defhost;
    LDAPConn *target = session_connection(ld);
    if (gssapi && target != nullptr) {
        const LDAPConn *lc = target;
        if (lc->lconn_server != nullptr && lc->lconn_server->lsrv_host != nullptr)
            host = lc->lconn_server->lsrv_host;
        else if (lc->lconn_host != nullptr)
            host = lc->lconn_host;
    }

    // The call holds the block; it goes to the connection only afterwards,
    // so that a connection the plug-in opens, or fails to open, during the
    // call cannot free it under the plug-in's feet.
    if (gssapi && (entry->pe_init == nullptr || entry->pe_init(block) != 0)) {
        rc = LDAP_PLUGIN_NOT_INITIALIZED;
    } else {
        rc = fill_bind_block(ld, block, entry, gssapi, dn, cred, serverctrls, clientctrls, host);
        if (rc == LDAP_SUCCESS)
            rc = entry->pe_entry(block);
        clear_call_arguments(block);
    }
    // The call may have opened the connection.
    target = session_connection(ld);
    if (target != nullptr)
        attach_block(&target->lconn_pblock, block);
    else
        attach_block(&ld->ld_pending_pblock, block);
    ld->ld_errno = rc;
    return rc;
}

void ldap_release_connection_pblock(void *pblock, bool call_close)
{
    if (pblock == nullptr)
        return;
    auto *pb = static_cast<LDAPPBlock *>(pblock);
    void *close = nullptr;
    if (call_close && ldap_pblock_get(pb, LDAP_PB_PLUGIN_CLOSE, &close) == 0 && close != nullptr)
        as_function(close)(pb);
    ldap_pblock_free(pb);
}
