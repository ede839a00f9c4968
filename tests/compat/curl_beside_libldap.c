/* One process, two LDAP client libraries: this library, linked in, searches
 * through its own session while libcurl, loaded at run time together with
 * OpenLDAP's libldap, fetches an ldap:// URL from the same server. Each
 * library's calls must stay with that library: both fetches must work, in
 * turn, several times.
 *
 * usage: curl_beside_libldap host port base */
#include <ldap.h>

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* The few libcurl calls used, by their documented interface. */
typedef void *(*curl_easy_init_fn)(void);
/* The variadic type matters: libcurl's own function takes its third argument through "...", and a
   call through a fixed-argument type could pass it differently on some platforms. */
typedef int (*curl_easy_setopt_fn)(void *, int, ...);
typedef int (*curl_easy_perform_fn)(void *);
typedef void (*curl_easy_cleanup_fn)(void *);
typedef int (*curl_global_init_fn)(long);
/* These numbers are part of libcurl's binary interface: options taking a data pointer count from
   10000, those taking a function pointer from 20000. They let the program build without curl's
   headers. */
enum { CURLOPT_WRITEDATA = 10001, CURLOPT_URL = 10002, CURLOPT_WRITEFUNCTION = 20011, CURL_GLOBAL_ALL = 3 };

/* length leaves out the closing NUL and stays at or below 65535, so data is a valid C string after
   every call of collect. */
struct text {
    char data[65536];
    size_t length;
};

static size_t collect(char *bytes, size_t size, size_t count, void *user)
{
    struct text *t = user;
    size_t n = size * count;
    /* Keep one byte for the NUL and drop what does not fit: with length at 65530, a chunk of 20
       bytes is cut to 5. */
    if (n > sizeof(t->data) - 1 - t->length)
        n = sizeof(t->data) - 1 - t->length;
    memcpy(t->data + t->length, bytes, n);
    t->length += n;
    t->data[t->length] = '\0';
    /* Report the whole chunk even when it was cut, because libcurl takes any other count as a
       write error and ends the transfer. */
    return size * count;
}

int main(int argc, char **argv)
{
    void *curl_library;
    curl_easy_init_fn easy_init;
    curl_easy_setopt_fn easy_setopt;
    curl_easy_perform_fn easy_perform;
    curl_easy_cleanup_fn easy_cleanup;
    curl_global_init_fn global_init;
    char url[512];
    int round;

    if (argc != 4) {
        fprintf(stderr, "usage: %s host port base\n", argv[0]);
        return 2;
    }
    /* With RTLD_GLOBAL the symbols of libcurl and its dependencies join the global scope, behind
       those of the program and the libraries it started with. Equal LDAP function names then meet
       in one process, the situation under test. */
    curl_library = dlopen("libcurl.so.4", RTLD_NOW | RTLD_GLOBAL);
    if (curl_library == NULL) {
        printf("libcurl not loaded: %s\n", dlerror());
        /* 77 keeps a missing libcurl apart from failure (1) and wrong usage (2); test harnesses
           such as Automake's count it as skipped. */
        return 77;
    }
    *(void **)&easy_init = dlsym(curl_library, "curl_easy_init");
    *(void **)&easy_setopt = dlsym(curl_library, "curl_easy_setopt");
    *(void **)&easy_perform = dlsym(curl_library, "curl_easy_perform");
    *(void **)&easy_cleanup = dlsym(curl_library, "curl_easy_cleanup");
    *(void **)&global_init = dlsym(curl_library, "curl_global_init");
    if (easy_init == NULL || easy_setopt == NULL || easy_perform == NULL || easy_cleanup == NULL ||
        global_init == NULL) {
        printf("libcurl lacks a function\n");
        return 1;
    }
    global_init(CURL_GLOBAL_ALL);
    snprintf(url, sizeof(url), "ldap://%s:%s/%s?objectClass?base?(objectClass=*)", argv[1], argv[2], argv[3]);

    for (round = 1; round <= 3; round++) {
        struct text fetched;
        LDAPMessage *res = NULL;
        LDAP *ld;
        void *curl;
        int version = LDAP_VERSION3;
        int rc;

        /* The search for the base in the fetched text runs even if collect was never called, so
           the buffer must start as an empty string. */
        fetched.length = 0;
        fetched.data[0] = '\0';
        curl = easy_init();
        if (curl == NULL) {
            printf("curl_easy_init failed\n");
            return 1;
        }
        easy_setopt(curl, CURLOPT_URL, url);
        easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
        easy_setopt(curl, CURLOPT_WRITEDATA, &fetched);
        rc = easy_perform(curl);
        easy_cleanup(curl);
        printf("round %d: curl %d, %s\n", round, rc, strstr(fetched.data, argv[3]) != NULL ? "entry fetched" : "no entry");

        ld = ldap_init(argv[1], atoi(argv[2]));
        if (ld == NULL) {
            printf("ldap_init failed\n");
            return 1;
        }
        ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
        rc = ldap_search_s(ld, argv[3], LDAP_SCOPE_BASE, "(objectClass=*)", NULL, 0, &res);
        printf("round %d: search %d, %d entries\n", round, rc, ldap_count_entries(ld, res));
        ldap_msgfree(res);
        ldap_unbind(ld);
    }
    /* Reached whatever codes the fetches and searches gave: their outcome shows only in the
       printed round lines, which the caller has to compare. */
    return 0;
}
