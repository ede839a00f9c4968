// Opening the files the library reads (configuration, server cache, user
// information, converter tables and aliases): only regular files, and never
// in a way that can block the caller.
#ifndef QUV_LIBDEBUG_FILES_H
#define QUV_LIBDEBUG_FILES_H

#include <cstdio>

namespace quv {

// Opens path for reading when it names a regular file. The file is opened
// without blocking, so that a named pipe or a device in its place cannot
// stall the caller, and is put back into blocking mode once it is known to
// be regular. Returns the descriptor (close-on-exec), or -1 with errno set:
// ENOENT for a missing file, EINVAL for one that is not a regular file, the
// open's own errno otherwise.
int open_regular_file(const char *path);

// The same, handed to a stream opened for reading; null with errno set.
FILE *open_regular_stream(const char *path);

} // namespace quv

#endif
