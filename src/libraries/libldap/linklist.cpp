// The small doubly linked list under the configuration, the plug-in registry
// and the parameter block. Appending is constant time (the header keeps the
// last node); finding walks the list from its first node.
#include "plugin_internal.h"

#include <cstdlib>

// Keeps a doubly linked list behind a header that holds its first and last node. Matching is left
// to the caller's compare function, where nonzero means a match, while the search itself returns 0
// when it finds one. Putting searches first and appends only if nothing matched; adding appends
// without a search, so duplicates are possible.
int ldap_link_find(LDAPLinkCompare compare, const LDAPLinkList *list, const void *key, LDAPLinkNode **node)
{
    if (node != nullptr)
        *node = nullptr;
    if (compare == nullptr || list == nullptr)
        return 1;
    for (LDAPLinkNode *n = list->ll_first; n != nullptr; n = n->ln_next) {
        if (compare(n, key) != 0) {
            if (node != nullptr)
                *node = n;
            return 0;
        }
    }
    return 1;
}

void ldap_link_append(LDAPLinkList *list, LDAPLinkNode *node)
{
    if (list == nullptr || node == nullptr)
        return;
    node->ln_next = nullptr;
    node->ln_prev = list->ll_last;
    // In an empty list both header pointers are null, so the first node must set ll_first as well
    // as ll_last.
    if (list->ll_last != nullptr)
        list->ll_last->ln_next = node;
    else
        list->ll_first = node;
    list->ll_last = node;
}

int ldap_link_put(LDAPLinkCompare compare, LDAPLinkList *list, int free_old, const void *key, LDAPLinkNode *node)
{
    if (compare == nullptr || list == nullptr || node == nullptr)
        return LDAP_PARAM_ERROR;
    LDAPLinkNode *found = nullptr;
    if (ldap_link_find(compare, list, key, &found) == 0) {
        if (free_old)
            std::free(found->ln_data);
        // The old node keeps its place and takes over the new data. The passed node is freed, so
        // after success the caller must not use it again.
        found->ln_data = node->ln_data;
        std::free(node);
        return LDAP_SUCCESS;
    }
    ldap_link_append(list, node);
    return LDAP_SUCCESS;
}

int ldap_link_add(LDAPLinkList *list, void *data)
{
    if (list == nullptr)
        return LDAP_PARAM_ERROR;
    auto *node = static_cast<LDAPLinkNode *>(std::calloc(1, sizeof(LDAPLinkNode)));
    if (node == nullptr)
        return LDAP_NO_MEMORY;
    // The list stores the pointer itself; if the allocation above fails, data stays with the
    // caller.
    node->ln_data = data;
    ldap_link_append(list, node);
    return LDAP_SUCCESS;
}

int ldap_link_count(const LDAPLinkList *list)
{
    int count = 0;
    for (const LDAPLinkNode *n = list != nullptr ? list->ll_first : nullptr; n != nullptr; n = n->ln_next)
        count++;
    return count;
}

void ldap_link_free(LDAPLinkList *list)
{
    if (list == nullptr)
        return;
    LDAPLinkNode *n = list->ll_first;
    while (n != nullptr) {
        // The successor must be read before the node is freed. The data is not released here.
        LDAPLinkNode *next = n->ln_next;
        std::free(n);
        n = next;
    }
    list->ll_first = nullptr;
    list->ll_last = nullptr;
}
