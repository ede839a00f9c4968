/* Compares attribute values with the synchronous, extended and asynchronous
 * calls; the answers are LDAP_COMPARE_TRUE and LDAP_COMPARE_FALSE, other
 * codes are the server's errors.
 *
 * usage: compare host port binddn password dn */
#include <ldap.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Both compare outcomes are non-zero codes, so LDAP_SUCCESS also falls into the default branch and
   prints as an error. */
static const char *answer(int rc)
{
    switch (rc) {
    case LDAP_COMPARE_TRUE:
        return "true";
    case LDAP_COMPARE_FALSE:
        return "false";
    default:
        return "error";
    }
}

int main(int argc, char **argv)
{
    /* Attribute and value pairs: an exact value, the same in other letter case, a different value,
       a second attribute and an unknown attribute type. */
    static const char *const cases[][2] = {
        {"cn", "Alice Archer"}, {"cn", "alice archer"}, {"cn", "Bob Baker"}, {"uid", "alice"}, {"noSuchType", "x"},
    };
    LDAP *ld;
    LDAPMessage *res = NULL;
    struct berval value;
    struct timeval limit;
    char missing[256];
    int version = LDAP_VERSION3;
    int rc, msgid;
    size_t i;

    if (argc != 6) {
        fprintf(stderr, "usage: %s host port binddn password dn\n", argv[0]);
        return 2;
    }
    if ((ld = ldap_init(argv[1], atoi(argv[2]))) == NULL) {
        perror("ldap_init");
        return 1;
    }
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    printf("bind: %d\n", ldap_simple_bind_s(ld, argv[3], argv[4]));
    for (i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        rc = ldap_compare_s(ld, argv[5], cases[i][0], cases[i][1]);
        printf("compare_s %s=%s: %d %s\n", cases[i][0], cases[i][1], rc, answer(rc));
        /* bv_val is not const, hence the cast; the length leaves out the terminating NUL. */
        value.bv_val = (char *)cases[i][1];
        value.bv_len = strlen(cases[i][1]);
        rc = ldap_compare_ext_s(ld, argv[5], cases[i][0], &value, NULL, NULL);
        printf("compare_ext_s %s=%s: %d %s\n", cases[i][0], cases[i][1], rc, answer(rc));
    }
    /* Builds a name directly below the given entry; snprintf cuts it to 255 characters if the DN
       is too long. */
    snprintf(missing, sizeof(missing), "cn=nobody,%s", argv[5]);
    rc = ldap_compare_s(ld, missing, "cn", "nobody");
    printf("compare_s on a missing entry: %d %s\n", rc, answer(rc));

    limit.tv_sec = 30;
    limit.tv_usec = 0;
    msgid = ldap_compare(ld, argv[5], "uid", "alice");
    /* ldap_result returns the message type, so a timeout (0) and a failure (-1) both differ from
       LDAP_RES_COMPARE and take this branch. An id of -1 is caught first, before any wait. */
    if (msgid == -1 || ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &res) != LDAP_RES_COMPARE) {
        printf("compare: no answer\n");
    } else {
        /* The final 1 frees res once the code has been read, so it must not be used or freed
           again. */
        rc = ldap_result2error(ld, res, 1);
        printf("compare (asynchronous): %d %s\n", rc, answer(rc));
    }
    value.bv_val = (char *)"Alice Archer";
    value.bv_len = strlen(value.bv_val);
    /* Drops the pointer to the message freed above before the next wait. */
    res = NULL;
    /* Unlike ldap_compare, this call returns a result code and delivers the message id through its
       last argument, so success is tested against LDAP_SUCCESS rather than -1. */
    if (ldap_compare_ext(ld, argv[5], "cn", &value, NULL, NULL, &msgid) != LDAP_SUCCESS ||
        ldap_result(ld, msgid, LDAP_MSG_ALL, &limit, &res) != LDAP_RES_COMPARE) {
        printf("compare_ext: no answer\n");
    } else {
        rc = ldap_result2error(ld, res, 1);
        printf("compare_ext (asynchronous): %d %s\n", rc, answer(rc));
    }
    /* Closes the connection and frees the handle, so ld must not be used after it. */
    ldap_unbind(ld);
    return 0;
}
