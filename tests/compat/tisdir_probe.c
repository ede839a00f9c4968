/* A program that only makes and releases a session, with TISDIR unset so
 * that the library sets it: run under valgrind, it must leave no block
 * definitely lost. */
#include <ldap.h>

#include <stdlib.h>

int main(void)
{
    unsetenv("TISDIR");
    LDAP *ld = ldap_init("127.0.0.1", 389);
    if (ld == NULL)
        return 1;
    ldap_unbind(ld);
    return getenv("TISDIR") != NULL ? 0 : 2;
}
