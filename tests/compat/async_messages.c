/* An asynchronous client: it binds and searches without waiting, collects
 * the results one message at a time with ldap_result, walks each chain with
 * the message functions, and reads search references and the final result
 * with the parsers. A second search collects the whole result at once.
 *
 * usage: async_messages host port binddn password base filter */
#include <ldap.h>

#include <stdio.h>
#include <stdlib.h>

/* Prints one message; returns 1 for the final result of a search. */
static int print_message(LDAP *ld, LDAPMessage *m)
{
    switch (ldap_msgtype(m)) {
    case LDAP_RES_SEARCH_ENTRY: {
        char *dn = ldap_get_dn(ld, m);
        printf("entry: %s\n", dn != NULL ? dn : "(none)");
        ldap_memfree(dn);
        return 0;
    }
    case LDAP_RES_SEARCH_REFERENCE: {
        char **refs = NULL;
        int rc = ldap_parse_reference(ld, m, &refs, NULL, 0);
        int i;
        printf("reference: %d", rc);
        for (i = 0; refs != NULL && refs[i] != NULL; i++)
            printf(" %s", refs[i]);
        printf("\n");
        ldap_value_free(refs);
        return 0;
    }
    case LDAP_RES_SEARCH_RESULT: {
        int err = -1;
        char *matched = NULL;
        char *text = NULL;
        char **refs = NULL;
        LDAPControl **ctrls = NULL;
        int rc = ldap_parse_result(ld, m, &err, &matched, &text, &refs, &ctrls, 0);
        printf("result: %d, code %d, matched %s\n", rc, err,
               matched != NULL && *matched != '\0' ? matched : "(none)");
        ldap_memfree(matched);
        ldap_memfree(text);
        ldap_value_free(refs);
        ldap_controls_free(ctrls);
        return 1;
    }
    default:
        printf("message of type 0x%x\n", ldap_msgtype(m));
        return 0;
    }
}

int main(int argc, char **argv)
{
    LDAP *ld;
    LDAPMessage *res = NULL;
    struct timeval limit;
    int version = LDAP_VERSION3;
    int msgid, rc, done = 0, rounds;

    if (argc != 7) {
        fprintf(stderr, "usage: %s host port binddn password base filter\n", argv[0]);
        return 2;
    }
    if ((ld = ldap_init(argv[1], atoi(argv[2]))) == NULL) {
        perror("ldap_init");
        return 1;
    }
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
    limit.tv_sec = 30;
    limit.tv_usec = 0;

    msgid = ldap_simple_bind(ld, argv[3], argv[4]);
    if (msgid == -1 || ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &res) <= 0) {
        printf("bind: not sent or no answer\n");
        return 1;
    }
    printf("bind: %d\n", ldap_result2error(ld, res, 1));

    msgid = ldap_search(ld, argv[5], LDAP_SCOPE_SUBTREE, argv[6], NULL, 0);
    printf("search sent: %s\n", msgid > 0 ? "yes" : "no");
    for (rounds = 0; msgid > 0 && !done && rounds < 10000; rounds++) {
        LDAPMessage *m;
        res = NULL;
        rc = ldap_result(ld, msgid, LDAP_MSG_ONE, &limit, &res);
        if (rc <= 0) {
            printf("ldap_result: %d\n", rc);
            break;
        }
        for (m = ldap_first_message(ld, res); m != NULL; m = ldap_next_message(ld, m))
            done |= print_message(ld, m);
        ldap_msgfree(res);
    }

    msgid = ldap_search(ld, argv[5], LDAP_SCOPE_SUBTREE, argv[6], NULL, 0);
    res = NULL;
    rc = ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &res);
    printf("whole result: type 0x%x, %d messages, %d entries, %d references\n", rc,
           ldap_count_messages(ld, res), ldap_count_entries(ld, res), ldap_count_references(ld, res));
    ldap_msgfree(res);
    ldap_unbind(ld);
    return 0;
}
