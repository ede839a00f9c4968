// stub_driver.h -- the control interface of the scripted stub driver.
//
// The stub driver is a driver library without a server: its sessions,
// results and entries are what the test set up through these functions
// before the plug-in calls it, and it records what the plug-in passed.
// A test loads the stub itself (dlopen) before the plug-in does, so that
// both see one copy of its state, and finds these functions with dlsym.
#ifndef TAVTEST_STUB_DRIVER_H
#define TAVTEST_STUB_DRIVER_H

#include <cstddef>

extern "C" {

// Forgets every setting, entry and record.
void stub_reset();
// ldap_init gives no session.
void stub_set_init_fails(int fails);
// The result codes of ldap_simple_bind_s, the two searches and the updates.
void stub_set_bind_result(int code);
void stub_set_search_result(int code);
void stub_set_update_result(int code);
// ldap_count_entries returns this instead of the number of entries.
void stub_set_count_override(int enabled, int count);
// Adds an entry to the result of the next searches; values go to the last
// entry added, attributes in the order of their first value.
void stub_add_entry(const char* dn);
void stub_add_value(const char* attribute, const void* bytes, std::size_t length);

// Calls counted by function name ("ldap_unbind", "ldap_add_s", ...).
int stub_calls(const char* function);
// The texts the plug-in passed last: "host", "bind_dn", "base", "filter",
// "url", "dn", "new_rdn"; null when none was passed.
const char* stub_last(const char* what);
// The password pointer ldap_simple_bind_s received last, and a copy of its
// text taken during the call.
const char* stub_last_password_pointer();
const char* stub_last_password_text();
int stub_last_port();
int stub_last_version();
int stub_last_scope();
// The attribute list of the last search, joined with ",".
const char* stub_last_attributes();
// The modifications of the last add or modify, one line each:
// "op type len:value len:value ...".
const char* stub_last_mods();
// Elements of attribute walks released through ldap_ber_free, and the free
// flags they came with (-1 before the first).
int stub_released_elements();
int stub_last_free_flag();
}

#endif
