/*
 * Opens a path as a checked descriptor, then reads it into a string under a byte limit.
 * ReadRegularFile joins the two steps: the size fstat reports while opening becomes the buffer
 * hint for ReadAll, which measures the file again before reading. Failures come back as false or
 * an invalid descriptor, with a short reason. ReadAll only borrows its descriptor; the
 * FileDescriptor that owns it does the closing.
 */
#include "config/regular_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace vopa_core {
namespace {

constexpr std::size_t kSmallFileBytes = 4096;

std::string SystemText(int err) {
  char buf[256];
  // The GNU strerror_r returns the text's address, which may lie outside buf, so the returned
  // pointer is copied, not buf.
  return std::string(strerror_r(err, buf, sizeof(buf)));
}

std::string TooLargeText(std::size_t max_bytes) {
  return "larger than " + std::to_string(max_bytes) + " bytes";
}

}  // namespace

FileDescriptor::~FileDescriptor() {
  if (fd_ >= 0) ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept {
  // Without this check a self-move would close the descriptor and then lose it.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

FileDescriptor OpenRegularFile(const std::string& path, bool follow_links, struct stat& info,
                               std::string& reason) {
  const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow_links ? 0 : O_NOFOLLOW);
  FileDescriptor fd(::open(path.c_str(), flags));
  if (!fd.Valid()) {
    // Saved first, because lstat may overwrite errno.
    const int err = errno;
    // O_NOFOLLOW reports a link at the path as ELOOP, whose system text would mislead.
    struct stat link {};
    const bool is_link =
        !follow_links && err == ELOOP && ::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode);
    reason = is_link ? "is a symbolic link" : SystemText(err);
    return FileDescriptor();
  }
  if (::fstat(fd.Get(), &info) != 0) {
    reason = SystemText(errno);
    return FileDescriptor();
  }
  if (!S_ISREG(info.st_mode)) {
    reason = "not a regular file";
    return FileDescriptor();
  }
  return fd;
}

bool ReadAll(int fd, std::size_t max_bytes, std::size_t size_hint, std::string& out, std::string& reason) {
  // The size the file has now, not the caller's hint, which may be stale.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<uint64_t>(info.st_size) > static_cast<uint64_t>(max_bytes)) {
    reason = TooLargeText(max_bytes);
    out.clear();
    return false;
  }
  // One byte beyond the limit tells a file at the limit from a longer one.
  const std::size_t cap = max_bytes == SIZE_MAX ? max_bytes : max_bytes + 1;
  // The extra byte leaves room for the read that returns 0: a 10000-byte file with that hint gets
  // 10001 bytes and ends without a resize, if the limit allows.
  out.assign(std::min(cap, std::max(size_hint, kSmallFileBytes) + 1), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      // With a limit of 100, a full buffer here means got is 101, which the check after the loop
      // refuses.
      if (out.size() >= cap) break;
      out.resize(std::min(cap, out.size() * 2));
    }
    const ssize_t n = ::read(fd, &out[got], out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      reason = SystemText(errno);
      out.clear();
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > max_bytes) {
    reason = TooLargeText(max_bytes);
    out.clear();
    return false;
  }
  out.resize(got);
  return true;
}

bool ReadRegularFile(const std::string& path, const RegularFileOptions& options, std::string& out,
                     std::string& reason) {
  struct stat info {};
  const FileDescriptor fd = OpenRegularFile(path, options.follow_links, info, reason);
  if (!fd.Valid()) {
    out.clear();
    return false;
  }
  return ReadAll(fd.Get(), options.max_bytes, static_cast<std::size_t>(info.st_size), out, reason);
}

}  // namespace vopa_core
