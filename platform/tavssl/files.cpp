// Reading files whose size is bounded before anything is allocated, and
// writing files so that a reader never sees a half-written one.

#include "keystore.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <string>

namespace tavssl {

namespace {

// Closes a descriptor when it goes out of scope.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) noexcept : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor &) = delete;
  FileDescriptor &operator=(const FileDescriptor &) = delete;
  int get() const noexcept { return fd_; }
  int release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }

 private:
  int fd_;
};

// Writes all of size bytes, retrying after interruptions and short writes.
int writeAll(int fd, const unsigned char *bytes, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = ::write(fd, bytes + done, size - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    done += static_cast<std::size_t>(n);
  }
  return 0;
}

}  // namespace

ReadStatus readBoundedFile(const std::string &path, std::size_t maxBytes,
                           std::vector<unsigned char> &bytes, unsigned *mode) {
  bytes.clear();
  FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return ReadStatus::openFailed;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return ReadStatus::readFailed;
  if (!S_ISREG(st.st_mode)) return ReadStatus::readFailed;
  if (mode != nullptr) *mode = static_cast<unsigned>(st.st_mode & 07777);
  if (st.st_size < 0 || static_cast<unsigned long long>(st.st_size) > maxBytes) {
    return ReadStatus::tooLarge;
  }
  // The size is only a hint: the file may change while it is read, or, like
  // the files of /proc, report no size at all. The reading loop enforces the
  // bound itself, reads one byte past the expected end to notice growth and
  // then grows the buffer by doubling, up to one byte past the bound.
  bytes.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t done = 0;
  for (;;) {
    if (done == bytes.size()) {
      if (bytes.size() > maxBytes) {
        bytes.clear();
        return ReadStatus::tooLarge;
      }
      bytes.resize(std::min(bytes.size() * 2, maxBytes + 1));
    }
    ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      bytes.clear();
      return ReadStatus::readFailed;
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  bytes.resize(done);
  return ReadStatus::ok;
}

int writeFileSafely(const std::string &path, const unsigned char *bytes, std::size_t size,
                    bool replace) {
  std::string temporary = path + ".XXXXXX";
  // mkstemp creates the file with mode 0600 and O_EXCL, so no other user can
  // open it between its creation and the rename.
  FileDescriptor fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (fd.get() < 0) return errno;
  int error = 0;
  if (::fchmod(fd.get(), S_IRUSR | S_IWUSR) != 0) error = errno;
  if (error == 0) error = writeAll(fd.get(), bytes, size);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  if (::close(fd.release()) != 0 && error == 0) error = errno;
  if (error == 0) {
    if (replace) {
      if (::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    } else {
      // link() never replaces an existing name, which makes the creation of
      // a new file atomic.
      if (::link(temporary.c_str(), path.c_str()) != 0) error = errno;
    }
  }
  if (error != 0 || !replace) ::unlink(temporary.c_str());
  return error;
}

}  // namespace tavssl
