// Proxied authorisation: a control that makes the server run an operation
// as another identity, named by an authorisation identity "dn:" + DN. The
// value buffer keeps a terminating zero byte after the identity, which is
// not part of the value's length.
#include "internal.h"

#include "libdebug/trace.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include <strings.h>

namespace {

bool has_dn_prefix(const char *dn)
{
    return strncasecmp(dn, "dn:", 3) == 0;
}

char *with_dn_prefix(const char *dn)
{
    size_t length = std::strlen(dn);
    auto *value = static_cast<char *>(std::malloc(length + 4));
    if (value == nullptr)
        return nullptr;
    std::memcpy(value, "dn:", 3);
    std::memcpy(value + 3, dn, length + 1);
    return value;
}

} // namespace

int ldap_create_proxyauth_control(LDAP *ld, const char *dn, char iscritical, LDAPControl **ctrl)
{
    if (ld == nullptr || iscritical == 0 || ctrl == nullptr || dn == nullptr)
        return LDAP_PARAM_ERROR;
    *ctrl = nullptr;
    SessionGuard guard(ld);
    if (!guard.locked())
        return guard.rc();
    int rc = ldap_build_control(ctrl, LDAP_CONTROL_PROXYAUTH, std::strlen(dn), dn, 1);
    if (rc != LDAP_SUCCESS)
        ld->ld_errno = rc;
    return rc;
}

int ldap_add_proxyauth_control(char **value, const char *dn, LDAPControl ***list)
{
    if (dn == nullptr || value == nullptr || list == nullptr)
        return LDAP_PARAM_ERROR;
    if (has_dn_prefix(dn))
        return LDAP_SUCCESS;
    *value = with_dn_prefix(dn);
    if (*value == nullptr)
        return LDAP_NO_MEMORY;
    LDAPControl *ctrl = nullptr;
    int rc = ldap_build_control(&ctrl, LDAP_CONTROL_PROXYAUTH, std::strlen(*value), *value, 0);
    if (rc == LDAP_SUCCESS && (rc = ldap_add_control(ctrl, list)) != LDAP_SUCCESS)
        ldap_control_free(ctrl);
    return rc;
}

int ldap_proxyauth_dn_value(char **value, const char *dn)
{
    if (value == nullptr || dn == nullptr)
        return LDAP_PARAM_ERROR;
    *value = has_dn_prefix(dn) ? strdup(dn) : with_dn_prefix(dn);
    return *value != nullptr ? LDAP_SUCCESS : LDAP_NO_MEMORY;
}
