// What the files of the toolkit's system library share.
#ifndef TAVHOST_SYS_INTERNAL_H
#define TAVHOST_SYS_INTERNAL_H

#include <string>

namespace tavhost {

// The dlopen flags of every library the toolkit loads.
int libraryLoadFlags();

// Loads a library with libraryLoadFlags(); on failure returns null and, when
// `explanation` is given, stores the loader's reason in it.
void* openLibrary(const char* path, std::string* explanation);

}  // namespace tavhost

#endif
