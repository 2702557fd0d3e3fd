// Opening and reading the files the controller takes its settings, bundle, key, models and trajectories
// from. Every such file is opened without blocking and must be a regular file: a FIFO, a device or a
// directory put at one of these paths would otherwise stall start-up for good or be read as an empty text.
// Reads are bounded: a file whose size is over the bound is refused from its size, before anything is
// allocated or read, and a file that keeps growing cannot take all memory.
//
// Free functions, safe on any thread; nothing is kept between calls.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <string>

namespace vopa_core {

// Owns one descriptor and closes it at the end of its scope.
class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor();
  FileDescriptor(FileDescriptor&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileDescriptor& operator=(FileDescriptor&& other) noexcept;
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;

  int Get() const { return fd_; }
  bool Valid() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

struct RegularFileOptions {
  // Longest content accepted; a longer file fails the read.
  std::size_t max_bytes = 0;
  // False: a symbolic link at the path itself is refused (for secrets, whose file must be the one named).
  bool follow_links = true;
};

// Large texts (YAML settings, runner files, reference trajectories) are far below this; it only stops a
// runaway file.
constexpr std::size_t kMaxTextFileBytes = std::size_t{256} << 20;

// Opens `path` read-only, non-blocking and close-on-exec, and checks with fstat that it is a regular file.
// On failure the descriptor is invalid and `reason` says why in a few words ("No such file or directory",
// "is a symbolic link", "not a regular file"); `info` holds the file's status whenever fstat ran (a file that
// is not regular included) and stays as given when the open failed.
FileDescriptor OpenRegularFile(const std::string& path, bool follow_links, struct stat& info,
                               std::string& reason);

// Reads what `fd` holds into `out`, at most `max_bytes`; false with `reason` on a read error or a longer
// content. A regular file whose size (fstat on `fd`, now) is over `max_bytes` is refused at once, with
// nothing allocated or read. `size_hint` (the file's size from fstat) sizes the buffer once: a content of
// up to 4 KiB, or of the hinted size, is read without reallocating, so a secret leaves no stray copies in
// freed memory. On failure `out` is cleared (its capacity stays, for the caller to wipe).
bool ReadAll(int fd, std::size_t max_bytes, std::size_t size_hint, std::string& out, std::string& reason);

// OpenRegularFile, then ReadAll; on failure `out` is cleared.
bool ReadRegularFile(const std::string& path, const RegularFileOptions& options, std::string& out,
                     std::string& reason);

}  // namespace vopa_core
