/* A client that protects its session with StartTLS before it binds. The
 * trust anchors come from the library's own configuration. When TLS cannot
 * be started the client gives up, unless it was told that TLS is optional,
 * in which case it carries on in the clear after a refusal by the server.
 *
 * usage: starttls host port binddn password base required|optional */
#include <ldap.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

int main(int argc, char **argv)
{
    LDAP *ld;
    LDAPMessage *res = NULL;
    int version = LDAP_VERSION3;
    int rc, optional;

    if (argc != 7) {
        fprintf(stderr, "usage: %s host port binddn password base required|optional\n", argv[0]);
        return 2;
    }
    optional = strcmp(argv[6], "optional") == 0;
    if ((ld = ldap_init(argv[1], atoi(argv[2]))) == NULL) {
        perror("ldap_init");
        return 1;
    }
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    rc = ldap_start_tls_s(ld, NULL, NULL);
    if (rc == LDAP_SUCCESS)
        printf("starttls: secure\n");
    else if (rc > 0 && rc < LDAP_OTHER)
        printf("starttls: refused by the server\n");
    else
        printf("starttls: failed\n");
    if (rc != LDAP_SUCCESS && (!optional || !(rc > 0 && rc < LDAP_OTHER))) {
        ldap_unbind(ld);
        return 3;
    }
    rc = ldap_simple_bind_s(ld, argv[3], argv[4]);
    printf("bind: %d\n", rc);
    rc = ldap_search_s(ld, argv[5], LDAP_SCOPE_BASE, "(objectClass=*)", NULL, 0, &res);
    printf("search: %d, %d entries\n", rc, ldap_count_entries(ld, res));
    ldap_msgfree(res);
    ldap_unbind(ld);
    return 0;
}
