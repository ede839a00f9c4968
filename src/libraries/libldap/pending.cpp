// Placeholders for the modules of the library that are not built yet, each
// with the behaviour the rest of the library relies on while the module is
// missing. Each block goes away when its module lands.
#include "internal.h"

#include "libdebug/trace.h"
