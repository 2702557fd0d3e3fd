// TempDir: a fresh directory for one test, unique across the test processes
// ctest runs in parallel (pid, counter and mkdtemp), removed with everything in
// it on destruction. Owned by one test or fixture; used from the test thread.
// WriteFile/ReadFile are the plain file helpers the tests pair with it.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace vopa_core::testing {

// Writes `content` to `path` (replacing it); throws when the file cannot be written.
inline void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

// WriteFile for a secret such as the bundle key file, which is only used when group and others have no
// access: the file ends up with mode 0600.
inline void WriteSecretFile(const std::string& path, const std::string& content) {
  WriteFile(path, content);
  std::filesystem::permissions(path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                               std::filesystem::perm_options::replace);
}

// The whole content of `path`; empty when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "vopa_test") {
    static std::atomic<int> counter{0};
    std::string tmpl =
        (std::filesystem::temp_directory_path() /
         (prefix + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + "_XXXXXX"))
            .string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + tmpl);
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }

  // Full path of `relative` inside the directory (nothing is created).
  std::string Join(const std::string& relative) const { return path_ + "/" + relative; }
  std::string operator/(const std::string& relative) const { return Join(relative); }

  // Writes `text` to `relative` (parent directories created) and returns the full path.
  std::string Write(const std::string& relative, const std::string& text) const {
    const std::string file = Join(relative);
    std::filesystem::create_directories(std::filesystem::path(file).parent_path());
    WriteFile(file, text);
    return file;
  }

 private:
  std::string path_;
};

}  // namespace vopa_core::testing
