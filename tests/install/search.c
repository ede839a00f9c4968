/* An outside program built against an installed tree: it binds to the
 * server given on the command line, searches the base entry, translates a
 * Latin-1 text through the installed converter tables and asks for a SASL
 * mechanism that the installed quvldap.conf names.
 *
 *   search HOST PORT BIND-DN PASSWORD-FILE BASE
 *
 * Prints one line per check; exits 0 when every check passed. */
#include <ldap.h>
#include <lber.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures;

static void check(int ok, const char *what, int code)
{
    printf("%s %s (%d)\n", ok ? "ok" : "FAILED", what, code);
    if (!ok)
        failures++;
}

static char *read_password(const char *path)
{
    static char line[256];
    FILE *file = fopen(path, "r");
    if (file == NULL)
        return NULL;
    if (fgets(line, sizeof line, file) == NULL)
        line[0] = '\0';
    fclose(file);
    line[strcspn(line, "\r\n")] = '\0';
    return line;
}

int main(int argc, char **argv)
{
    if (argc != 6) {
        fprintf(stderr, "usage: search HOST PORT BIND-DN PASSWORD-FILE BASE\n");
        return 2;
    }
    const char *password = read_password(argv[4]);
    LDAP *ld = ldap_init(argv[1], atoi(argv[2]));
    check(ld != NULL, "ldap_init", 0);
    if (ld == NULL)
        return 1;
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);

    int rc = ldap_simple_bind_s(ld, argv[3], password);
    check(rc == LDAP_SUCCESS, "simple bind", rc);

    LDAPMessage *result = NULL;
    char *attrs[] = {"objectClass", NULL};
    rc = ldap_search_s(ld, argv[5], LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &result);
    check(rc == LDAP_SUCCESS && ldap_count_entries(ld, result) == 1, "base search", rc);
    LDAPMessage *entry = ldap_first_entry(ld, result);
    char *dn = entry != NULL ? ldap_get_dn(ld, entry) : NULL;
    check(dn != NULL && strcmp(dn, argv[5]) == 0, "entry DN", 0);
    ldap_memfree(dn);
    ldap_msgfree(result);

    /* The converter tables of the installation, found without TISDIR. */
    rc = ldap_set_iconv_local_charset("ISO-8859-1");
    check(rc == LDAP_SUCCESS, "local charset ISO-8859-1", rc);
    char in[] = "caf\xe9";
    char out[16] = {0};
    size_t inlen = strlen(in), outlen = sizeof out - 1;
    rc = ldap_xlate_local_to_utf8(in, &inlen, out, &outlen);
    check(rc == 0 && strcmp(out, "caf\xc3\xa9") == 0, "Latin-1 to UTF-8 through the installed tables", rc);

    /* The installed quvldap.conf names a plug-in for PLAIN: the bind gets
     * to the server instead of failing for want of a plug-in. */
    struct berval cred = {(ber_len_t)strlen(password), (char *)password};
    struct berval *servercred = NULL;
    rc = ldap_sasl_bind_s(ld, "nobody", "PLAIN", &cred, NULL, NULL, &servercred);
    check(rc != LDAP_NOT_SUPPORTED && (rc < 192 || rc > 196) && rc != 12,
          "SASL PLAIN through the configured plug-in", rc);
    ber_bvfree(servercred);

    ldap_unbind(ld);
    return failures == 0 ? 0 : 1;
}
