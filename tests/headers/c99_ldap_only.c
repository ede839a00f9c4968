/* ldap.h stands on its own: it brings in everything it needs. */
#include <ldap.h>

int main(void)
{
    LDAP *ld = ldap_init(NULL, LDAP_PORT);
    return ld == NULL ? LDAP_SUCCESS : ldap_unbind(ld);
}
