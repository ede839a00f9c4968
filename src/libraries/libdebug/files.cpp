/*
 * Opens a path first and judges it afterwards through the descriptor, so the object tested is the
 * one the caller reads, even if the path is replaced meanwhile. The stream form adds only fdopen
 * and, on success, owns the descriptor.
 */
#include "libdebug/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quv {

int open_regular_file(const char *path)
{
    if (path == nullptr) {
        errno = EINVAL;
        return -1;
    }
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        return -1;
    struct stat info;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        int error = S_ISREG(info.st_mode) ? errno : EINVAL;
        close(fd);
        errno = error;
        return -1;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

FILE *open_regular_stream(const char *path)
{
    int fd = open_regular_file(path);
    if (fd < 0)
        return nullptr;
    FILE *stream = fdopen(fd, "r");
    if (stream == nullptr) {
        // Saved first because close may overwrite the errno that fdopen left.
        int error = errno;
        close(fd);
        errno = error;
    }
    return stream;
}

} // namespace quv
