// Placeholders for the modules of the library that are not built yet, each
// with the behaviour the rest of the library relies on while the module is
// missing. Each block goes away when its module lands.
#include "internal.h"

#include "libdebug/trace.h"

// ---- LDAP URLs: every URL is refused ------------------------------------------

int ldap_url_parse(const char *url, LDAPURLDesc **ludpp)
{
    (void)url;
    if (ludpp != nullptr)
        *ludpp = nullptr;
    return LDAP_URL_ERR_NOTLDAP;
}

void ldap_free_urldesc(LDAPURLDesc *ludp)
{
    (void)ludp;
}

// ---- Secure connections: no TLS toolkit, so no secure connection starts ---------

int open_ssl_connection(LDAP *ld, Sockbuf *sb)
{
    (void)sb;
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - open_ssl_connection(): Could not open ssl connection because TAVit was not loaded\n");
    if (ld != nullptr)
        ld->ld_errno = LDAP_SSL_NOT_AVAILABLE;
    return LDAP_SSL_NOT_AVAILABLE;
}

void ssl_close_direct(LDAP *ld, Sockbuf *sb)
{
    (void)ld;
    (void)sb;
}

void ssl_drop_session_environment(LDAP *ld)
{
    (void)ld;
}

// ---- Client plug-ins: no plug-in configuration is found ------------------------

int ldap_sasl_bind_s_call_plugin(LDAP *ld, const char *dn, const char *mechanism, const struct berval *cred,
                                 LDAPControl **serverctrls, LDAPControl **clientctrls,
                                 struct berval **servercredp)
{
    (void)dn;
    (void)mechanism;
    (void)cred;
    (void)serverctrls;
    (void)clientctrls;
    (void)servercredp;
    LDAP_TRACE(LDAP_TRC_GENERAL, "ldap_sasl_bind_s_call_plugin \n");
    ld->ld_errno = LDAP_PLUGIN_CONF_NOT_OPENED;
    return LDAP_PLUGIN_CONF_NOT_OPENED;
}

void ldap_release_connection_pblock(void *pblock, bool call_close)
{
    (void)pblock;
    (void)call_close;
}
