// What the client plug-in modules share: the small doubly linked list that
// the configuration, the registry and the parameter block are built on, the
// client configuration file "quvldap.conf", and the registry of loaded
// plug-ins.
//
// Locking contract. The configuration is read, plug-ins are registered and
// plug-in lists are built and freed under the process-wide plug-in lock
// (dl.h). The lock is not recursive: nothing called while it is held (a
// plug-in's initialisation function among them) may register a plug-in or
// read the configuration. A session lock may be held while the plug-in lock
// is taken, never the other way round.
#ifndef QUV_LIBLDAP_PLUGIN_INTERNAL_H
#define QUV_LIBLDAP_PLUGIN_INTERNAL_H

#include <ldap.h>

#include <cstdio>

// ---- Linked list ---------------------------------------------------------------

// A node of a linked list. Node kinds put this record first and their own
// fields after it; ln_data is what the comparison functions look at.
struct LDAPLinkNode {
    LDAPLinkNode *ln_next;
    LDAPLinkNode *ln_prev;
    void *ln_data;
};

// A list header: the last and the first node. Lists keep insertion order.
// A zero-filled header is an empty list.
struct LDAPLinkList {
    LDAPLinkNode *ll_last;
    LDAPLinkNode *ll_first;
};

// Non-zero when node matches key.
using LDAPLinkCompare = int (*)(const LDAPLinkNode *node, const void *key);

// 0 and the first node for which compare(node, key) is non-zero in *node; 1
// when there is none (also for a missing or empty list; *node is then null).
int ldap_link_find(LDAPLinkCompare compare, const LDAPLinkList *list, const void *key, LDAPLinkNode **node);
// When a node matches key, its data pointer is replaced by node's (the old
// data freed first when free_old is set) and node itself is freed; otherwise
// node is appended. node is taken over either way (it must come from
// malloc). 0, or 89 for a missing argument (node is then not taken over).
int ldap_link_put(LDAPLinkCompare compare, LDAPLinkList *list, int free_old, const void *key, LDAPLinkNode *node);
// Appends a new node holding data: 0, 90 when memory runs out, 89 for a
// missing list.
int ldap_link_add(LDAPLinkList *list, void *data);
int ldap_link_count(const LDAPLinkList *list);
// Appends node (allocated by the caller with malloc; the list takes it over).
void ldap_link_append(LDAPLinkList *list, LDAPLinkNode *node);
// Frees every node (not what their data pointers point at) and clears the
// header.
void ldap_link_free(LDAPLinkList *list);

// ---- Configuration file -----------------------------------------------------------

// Lines of the configuration file are at most this long, line end excluded.
inline constexpr int LDAP_CONF_LINE_MAX = 511;
inline constexpr int LDAP_CONF_TOKENS = 6;

// The tokens of a configuration entry.
inline constexpr int LDAP_CONF_KEYWORD = 0;
inline constexpr int LDAP_CONF_TYPE = 1;
inline constexpr int LDAP_CONF_SUBTYPE = 2;
inline constexpr int LDAP_CONF_PATH = 3;
inline constexpr int LDAP_CONF_INIT_FUNCTION = 4;
inline constexpr int LDAP_CONF_ARGS = 5;

// One accepted line of the configuration file. The tokens point into the
// entry's own copy of the line (null for absent ones); ce_node.ln_data
// points at ce_tokens. Allocated zero-filled, freed with its node.
struct LDAPConfEntry {
    LDAPLinkNode ce_node;
    char *ce_tokens[LDAP_CONF_TOKENS];
    char ce_line[LDAP_CONF_LINE_MAX + 1];
};

// The file name looked for in each candidate directory.
inline constexpr const char LDAP_CONF_FILE_NAME[] = "quvldap.conf";

// "<installation directory><separator>etc", newly allocated, or null.
char *ldap_get_default_config_path(char separator);
// The path of the first candidate that is a regular file and can be opened
// for reading: the directory named by QUVLDAP_CONF, the installation's etc
// directory, the installation directory. Newly allocated, or null.
char *ldap_locate_conf_file();
// The located file opened for reading, or null.
FILE *ldap_open_conf_file();
// Appends an entry to list for every accepted line of stream: 0, or 90 when
// memory runs out (the entries of this call are then freed again).
int ldap_process_conf_data(FILE *stream, LDAPLinkList *list);
// Reads the configuration once per process into list (normally
// ldap_conf_list()): 0, 129 (lock not obtained) or 192 (no file could be
// opened, or it could not be read; a later call tries again).
int ldap_read_conf_file(LDAPLinkList *list);
// 1 when tokens 0 to 2 of the entry equal those of key (an array of at
// least three texts), exactly.
int ldap_conf_eval(const LDAPLinkNode *entry, const void *key);
// The first entry of list whose first three tokens equal key's, or null.
LDAPConfEntry *ldap_find_conf_entry(const LDAPLinkList *list, char *const *key);
// 1 once the configuration file was read successfully, else 0.
int ldap_conf_file_read();
// The process-wide configuration list. Read it only after a successful
// ldap_read_conf_file: it does not change afterwards.
LDAPLinkList *ldap_conf_list();

// The installation directory under whose etc directory, and then in which,
// the configuration file is looked for. Tests point it at a directory of
// their own; it is read without a lock, so they set it before any thread
// reads the configuration. Null (the default) means the directory the
// library finds for itself (quv::configured_install_directory).
extern const char *ldap_conf_install_directory;
// Frees the configuration list and clears the read flag, so that the next
// read starts over. For tests; registered plug-ins stay.
void ldap_conf_reset();

// ---- Registry ----------------------------------------------------------------------

// The largest number of entries an argument vector gets from an argument text.
inline constexpr int LDAP_PLUGIN_MAX_ARGS = 64;

// A registered plug-in: copies of its description's texts (pe_node.ln_data
// points at pe_desc), its work entry, its initialisation function, and the
// argument vector made from its argument text once at registration
// (null-terminated, at most LDAP_PLUGIN_MAX_ARGS entries, pointing into
// pe_argument_text). Entries live as long as the process.
struct LDAPPluginEntry {
    LDAPLinkNode pe_node;
    LDAPPluginDesc pe_desc;
    LDAPPluginFunction *pe_entry;
    LDAPPluginFunction *pe_init;
    int pe_argc;
    char **pe_argv;
    char *pe_argument_text;
};

// 1 when type and subtype of the entry equal those of key (an
// LDAPPluginDesc), exactly.
int ldap_gpt_eval(const LDAPLinkNode *entry, const void *key);
// The registered entry for key's type and subtype, or null. Takes the
// plug-in lock; ldap_find_plugin_locked is for callers that hold it.
LDAPPluginEntry *ldap_find_plugin(const LDAPPluginDesc *key);
LDAPPluginEntry *ldap_find_plugin_locked(const LDAPPluginDesc *key);
int ldap_plugin_registered(const LDAPPluginDesc *key);
// Appends entry to the registry (the caller holds the plug-in lock): 0 or 82.
int ldap_add_plugin(LDAPPluginEntry *entry);
// Loads the library that path names, with its last extension replaced by
// "so", as the most recently loaded library (the caller holds the plug-in
// lock): 0, 90 or 193.
int ldap_load_plugin(const char *path);

#endif
