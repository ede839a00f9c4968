/* A synchronous search-and-print client in the style of the classic C API's
 * examples: bind, one subtree search with a time limit, and every entry
 * printed with its attributes and values. On failure it prints the result
 * code and the matched DN.
 *
 * usage: search_print host port binddn password base filter [attribute...] */
#include <ldap.h>

#include <stdio.h>
#include <stdlib.h>

int main(int argc, char **argv)
{
    LDAP *ld;
    LDAPMessage *res = NULL;
    LDAPMessage *e;
    struct timeval limit;
    int version = LDAP_VERSION3;
    int rc;

    if (argc < 7) {
        fprintf(stderr, "usage: %s host port binddn password base filter [attribute...]\n", argv[0]);
        return 2;
    }
    if ((ld = ldap_init(argv[1], atoi(argv[2]))) == NULL) {
        perror("ldap_init");
        return 1;
    }
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    rc = ldap_simple_bind_s(ld, argv[3], argv[4]);
    printf("bind: %d\n", rc);
    if (rc != LDAP_SUCCESS) {
        ldap_unbind(ld);
        return 1;
    }
    limit.tv_sec = 30;
    limit.tv_usec = 0;
    rc = ldap_search_st(ld, argv[5], LDAP_SCOPE_SUBTREE, argv[6], argc > 7 ? argv + 7 : NULL, 0, &limit, &res);
    if (rc != LDAP_SUCCESS) {
        char *matched = NULL;
        int code = -1;
        ldap_get_option(ld, LDAP_OPT_RESULT_CODE, &code);
        ldap_get_option(ld, LDAP_OPT_MATCHED_DN, &matched);
        printf("search failed: %d, result code: %d, matched: %s\n", rc, code,
               matched != NULL && *matched != '\0' ? matched : "(none)");
        ldap_memfree(matched);
    }
    if (res != NULL)
        printf("search: %d, %d entries\n", rc, ldap_count_entries(ld, res));
    for (e = ldap_first_entry(ld, res); e != NULL; e = ldap_next_entry(ld, e)) {
        BerElement *ber = NULL;
        char *a;
        char *dn = ldap_get_dn(ld, e);
        printf("dn: %s\n", dn != NULL ? dn : "(none)");
        ldap_memfree(dn);
        for (a = ldap_first_attribute(ld, e, &ber); a != NULL; a = ldap_next_attribute(ld, e, ber)) {
            struct berval **vals = ldap_get_values_len(ld, e, a);
            int i;
            for (i = 0; vals != NULL && vals[i] != NULL; i++)
                printf("%s: %.*s\n", a, (int)vals[i]->bv_len, vals[i]->bv_val);
            ldap_value_free_len(vals);
            ldap_memfree(a);
        }
        if (ber != NULL)
            ber_free(ber, 0);
        printf("\n");
    }
    ldap_msgfree(res);
    ldap_unbind(ld);
    return rc == LDAP_SUCCESS ? 0 : 1;
}
