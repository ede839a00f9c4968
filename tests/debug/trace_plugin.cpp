// A plug-in with its own copy of the client library (linked statically, its
// symbols hidden), as the directory plug-in has: each load reads the trace
// settings of the environment afresh and writes one record.
#include <ldap.h>

extern "C" __attribute__((visibility("default"))) void trace_plugin_write(void)
{
    ldap_debug_time_init();
    ldap_debug_print(LDAP_TRC_GENERAL, "trace plug-in loaded\n");
}
