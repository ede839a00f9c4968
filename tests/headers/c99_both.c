/*
 * Both public headers, used from strict C99: every public record type is
 * declared, filled and passed where the interface expects it.
 */
#include <lber.h>
#include <ldap.h>

#include <stddef.h>

/* Fits the callback type that ldap_set_rebind_proc takes. It hands back null credentials with the
   simple method and allocates nothing, so freeit has no memory to govern and can be ignored. */
static int rebind(LDAP *ld, char **dnp, char **passwdp, int *authmethodp, int freeit)
{
    (void)ld;
    (void)freeit;
    *dnp = NULL;
    *passwdp = NULL;
    *authmethodp = LDAP_AUTH_SIMPLE;
    return LDAP_SUCCESS;
}

/* Only its address is taken, in use_types, where the assignment to an LDAPPluginFunction pointer
   checks that the two signatures agree. */
static int plugin_entry(LDAPPBlock *pb)
{
    void *value = NULL;
    return ldap_pblock_get(pb, LDAP_PB_LD, &value);
}

static size_t use_types(void)
{
    char *strings[2] = {NULL, NULL};
    struct berval value = {0, NULL};
    struct berval *values[2] = {NULL, NULL};
    LDAPMod mod;
    LDAPMod *mods[2] = {NULL, NULL};
    LDAPControl control;
    LDAPControl *controls[2] = {NULL, NULL};
    LDAPsortkey key = {NULL, NULL, 0};
    LDAPAPIInfo info;
    LDAPAPIFeatureInfo feature;
    LDAPURLDesc *url = NULL;
    LDAPDn *dn = NULL;
    LDAPServerInfo server;
    LDAPServerQuery query;
    LDAPPluginDesc plugin;
    LDAPPluginFunction *entry = plugin_entry;
    BerElement *ber = NULL;
    LDAPMessage *res = NULL;
    LDAP *ld = NULL;
    struct timeval timeout = {1, 0};
    int msgid = 0;

    mod.mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mod.mod_type = strings[0];
    mod.mod_bvalues = values;
    /* Both names reach the same storage, so this assignment replaces the one above. Writing both
       checks both pointer types, and either array begins with NULL. */
    mod.mod_values = strings;
    mods[0] = &mod;
    control.ldctl_oid = strings[0];
    control.ldctl_value = value;
    control.ldctl_iscritical = 1;
    controls[0] = &control;
    info.ldapai_info_version = LDAP_API_INFO_VERSION;
    feature.ldapaif_info_version = LDAP_FEATURE_INFO_VERSION;
    query.lookup_mode = LDAP_LOCATE_CACHE_THEN_DNS;
    server.port = LDAPS_PORT;
    plugin.plugin_type = strings[0];

    /* ld is still NULL in these calls and their results are dropped: what counts is that each
       argument has the type its prototype asks for. */
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_ON);
    ldap_set_option(ld, LDAP_OPT_REBIND_FN, (const void *)&ld);
    ldap_set_rebind_proc(ld, rebind);
    ldap_search_ext(ld, "", LDAP_SCOPE_SUBTREE, "(objectClass=*)", strings, 0, controls, NULL,
                    &timeout, 0, &msgid);
    ldap_add_s(ld, "cn=x", mods);
    ldap_url_parse("ldap:///", &url);
    ldap_free_urldesc(url);
    dn = ldap_dn_parse("cn=x", LDAP_DN_MODE_ORDERED, &msgid);
    ldap_dn_free(dn);
    ldap_first_attribute(ld, res, &ber);
    ldap_debug_print(LDAP_TRC_GENERAL, "%s %d\n", ldap_err2string(LDAP_SUCCESS), msgid);
    /* Using the sizes and entry here keeps those variables in use. The sum cannot be zero, so main
       turns it into exit status 0. */
    return sizeof key + sizeof info + sizeof feature + sizeof server + sizeof query +
           sizeof plugin + (entry != NULL);
}

int main(void)
{
    return use_types() == 0;
}
