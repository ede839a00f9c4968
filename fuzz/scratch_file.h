// A scratch file for targets whose parser reads a file by name: the input is
// written to a file of mode 0600 in a directory made for the process (under
// TMPDIR, else /dev/shm, where syncing a file costs nothing, else /tmp),
// which is removed when the process ends.
#ifndef QUV_FUZZ_SCRATCH_FILE_H
#define QUV_FUZZ_SCRATCH_FILE_H

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

inline const std::string &scratch_directory()
{
    static const std::string directory = [] {
        const char *base = std::getenv("TMPDIR");
        if (base == nullptr || *base == '\0')
            base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = std::string(base) + "/quvfuzz-XXXXXX";
        if (mkdtemp(pattern.data()) == nullptr)
            __builtin_trap();
        static std::string made;
        made = pattern;
        std::atexit([] {
            // Only the files the targets write are there.
            for (const char *name : {"input", "input.sth", "copy.sth"})
                unlink((made + "/" + name).c_str());
            rmdir(made.c_str());
        });
        return pattern;
    }();
    return directory;
}

// Writes the bytes to the scratch file name (replacing it) with the mode
// given and returns its path.
inline std::string write_scratch_file(const char *name, const uint8_t *data, size_t size, mode_t mode = 0600)
{
    std::string path = scratch_directory() + "/" + name;
    unlink(path.c_str());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0)
        __builtin_trap();
    fchmod(fd, mode);
    size_t written = 0;
    while (written < size) {
        ssize_t n = write(fd, data + written, size - written);
        if (n <= 0)
            __builtin_trap();
        written += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

#endif
