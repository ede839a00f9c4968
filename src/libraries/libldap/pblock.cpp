// The parameter block: (key, untyped value) pairs through which the library
// and a client plug-in exchange values. The block owns its pairs, never the
// values; setting a key that is there replaces its value.
#include "plugin_internal.h"

#include <cstdlib>

struct ldap_pblock {
    LDAPLinkList pb_params;
};

namespace {

// One pair; pp_node.ln_data points at pp_key.
struct PBlockParam {
    LDAPLinkNode pp_node;
    int pp_key;
    void *pp_value;
};

int compare_key(const LDAPLinkNode *node, const void *key)
{
    return *static_cast<const int *>(node->ln_data) == *static_cast<const int *>(key);
}

PBlockParam *find_param(LDAPPBlock *pb, int key)
{
    LDAPLinkNode *node = nullptr;
    if (ldap_link_find(compare_key, &pb->pb_params, &key, &node) != 0)
        return nullptr;
    return reinterpret_cast<PBlockParam *>(node);
}

} // namespace

LDAPPBlock *ldap_pblock_new(void)
{
    return static_cast<LDAPPBlock *>(std::calloc(1, sizeof(LDAPPBlock)));
}

int ldap_pblock_set(LDAPPBlock *pb, int key, void *value)
{
    if (pb == nullptr)
        return LDAP_LOCAL_ERROR;
    if (PBlockParam *param = find_param(pb, key)) {
        param->pp_value = value;
        return LDAP_SUCCESS;
    }
    auto *param = static_cast<PBlockParam *>(std::calloc(1, sizeof(PBlockParam)));
    if (param == nullptr)
        return LDAP_NO_MEMORY;
    param->pp_key = key;
    param->pp_value = value;
    param->pp_node.ln_data = &param->pp_key;
    ldap_link_append(&pb->pb_params, &param->pp_node);
    return LDAP_SUCCESS;
}

int ldap_pblock_get(LDAPPBlock *pb, int key, void **value)
{
    if (value == nullptr)
        return 1;
    PBlockParam *param = pb != nullptr ? find_param(pb, key) : nullptr;
    if (param == nullptr) {
        *value = nullptr;
        return 1;
    }
    *value = param->pp_value;
    return LDAP_SUCCESS;
}

void ldap_pblock_free(LDAPPBlock *pb)
{
    if (pb == nullptr)
        return;
    ldap_link_free(&pb->pb_params);
    std::free(pb);
}
