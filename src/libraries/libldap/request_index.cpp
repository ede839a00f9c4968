// The outstanding requests of a session by message id, so that matching a
// response to its request does not walk a tree that may hold thousands of
// requests. The index holds every request of the tree or does not exist:
// when memory for it runs out it is dropped, lookups walk the tree, and the
// next request added builds it again from the tree. A tree of one request
// needs no index (the walk finds it at once): the index is built when a
// second request joins, so that a session doing one request at a time never
// allocates one.
#include "internal.h"

#include <new>
#include <unordered_map>

struct LDAPRequestIndex {
    std::unordered_map<int, LDAPRequest *> by_id;
};

void request_index_add(LDAP *ld, LDAPRequest *lr)
{
    try {
        if (ld->ld_request_index == nullptr) {
            if (ld->ld_requests == lr && lr->lr_next == nullptr && lr->lr_child == nullptr)
                return;
            auto *index = new LDAPRequestIndex;
            try {
                // The tree already holds lr. The first request of an id in
                // tree order is the one a walk would find.
                for (LDAPRequest *r = ld->ld_requests; r != nullptr; r = next_request_in_tree(r))
                    index->by_id.emplace(r->lr_msgid, r);
            } catch (...) {
                delete index;
                throw;
            }
            ld->ld_request_index = index;
        } else {
            ld->ld_request_index->by_id.emplace(lr->lr_msgid, lr);
        }
    } catch (const std::bad_alloc &) {
        delete ld->ld_request_index;
        ld->ld_request_index = nullptr;
    }
}

void request_index_remove(LDAP *ld, LDAPRequest *lr)
{
    LDAPRequestIndex *index = ld->ld_request_index;
    if (index == nullptr)
        return;
    auto found = index->by_id.find(lr->lr_msgid);
    if (found != index->by_id.end() && found->second == lr)
        index->by_id.erase(found);
    if (index->by_id.empty()) {
        delete index;
        ld->ld_request_index = nullptr;
    }
}

LDAPRequest *request_index_find(LDAP *ld, int msgid, bool *indexed)
{
    LDAPRequestIndex *index = ld->ld_request_index;
    *indexed = index != nullptr || ld->ld_requests == nullptr;
    if (index == nullptr)
        return nullptr;
    auto found = index->by_id.find(msgid);
    return found != index->by_id.end() ? found->second : nullptr;
}
