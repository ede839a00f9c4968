// The one way library code traces. LDAP_TRACE tests the level before any of
// its arguments is evaluated, so a disabled trace costs one relaxed load.
#ifndef QUV_LIBDEBUG_TRACE_H
#define QUV_LIBDEBUG_TRACE_H

#include <ldap.h>

#include <atomic>

namespace quv {

// The process-wide trace level (the value of ldap_get_debug_level()).
extern std::atomic<int> debug_level;

inline bool trace_enabled()
{
    return debug_level.load(std::memory_order_relaxed) != 0;
}

// True when a record of this class would be written at the current level;
// callers test it before building a dump (ldap_debug_dump does not test).
bool trace_class_enabled(unsigned int trace_class);

} // namespace quv

// Writing a record is the rare case: the compiler keeps the calls, and the
// setting up of their arguments, apart from the code they trace, so that a
// disabled trace costs no instruction-cache lines either.
extern "C" void ldap_debug_print(unsigned int trace_class, const char *format, ...) __attribute__((cold));

#define LDAP_TRACE(trace_class, ...)                                                               \
    do {                                                                                           \
        if (__builtin_expect(::quv::trace_enabled(), 0))                                           \
            ldap_debug_print((trace_class), __VA_ARGS__);                                          \
    } while (0)

#endif
