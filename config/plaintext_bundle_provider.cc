#include "config/plaintext_bundle_provider.h"

#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <filesystem>
#include <system_error>
#include <vector>

#include "config/regular_file.h"

namespace vopa_core {
namespace {

namespace fs = std::filesystem;

// Returns nullopt so that a caller can report and leave in one statement.
std::nullopt_t Fail(std::string& error, std::string text) {
  error = std::move(text);
  spdlog::error("[Coffer] ❌ {}", error);
  return std::nullopt;
}

// Keys are meant to be single file-name stems; anything that could leave the bundle directory is refused.
bool IsSafeKey(const std::string& key) {
  // The ".." test covers any position, so "a..b" is refused as well, while a single dot as in
  // "a.b" passes.
  return !key.empty() && key.find('/') == std::string::npos && key.find('\0') == std::string::npos &&
         key.find("..") == std::string::npos;
}

std::optional<std::string> BuildManifest(const std::string& dir, std::string& error) {
  spdlog::info("[Coffer] Special key 'bundle_manifest' — scanning directory: {}", dir);
  std::error_code ec;
  const bool exists = fs::exists(dir, ec);
  if (ec) return Fail(error, "Cannot check bundle directory: " + dir + " (" + ec.message() + ")");
  if (!exists) return Fail(error, "Bundle directory not found: " + dir);

  std::vector<std::string> stems;
  // On failure the iterator becomes the end iterator and `ec` is set, so the loop stops by itself;
  // the check after it discards a partial list.
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path& name = it->path();
    // Only the name decides: "walk.yaml" is listed as walk and "a.b.yaml" as a.b, while ".yaml"
    // counts as a stem without extension and is skipped.
    if (name.filename().extension() != ".yaml") continue;
    stems.push_back(name.filename().stem().string());
    spdlog::debug("[Coffer]   Found key: {}", stems.back());
  }
  if (ec) return Fail(error, "Cannot list bundle directory: " + dir + " (" + ec.message() + ")");

  // Stems walk and stand give ["walk","stand"], in whatever order the directory yields them; no
  // match gives "[]".
  std::string manifest = "[";
  for (std::size_t i = 0; i < stems.size(); ++i) {
    if (i > 0) manifest += ',';
    manifest += '"' + stems[i] + '"';
  }
  manifest += ']';
  spdlog::info("[Coffer] ✓ bundle_manifest: {} keys found", stems.size());
  spdlog::debug("[Coffer]   manifest={}", manifest);
  return manifest;
}

}  // namespace

std::optional<std::string> PlaintextBundleProvider::GetSecret(const std::string& bundle_path,
                                                              const std::string& key, std::string& error) {
  spdlog::info("[Coffer] GetSecret called:");
  spdlog::info("[Coffer]   key={}", key);
  spdlog::info("[Coffer]   bundle_path={}", bundle_path);

  const std::string dir = fs::path(bundle_path).parent_path().string();
  spdlog::debug("[Coffer] Derived bundle_dir={}", dir);

  if (key == "bundle_manifest") return BuildManifest(dir, error);

  if (!IsSafeKey(key)) {
    return Fail(error, "Invalid bundle key (must not be empty or contain '/', '..' or NUL): " + key);
  }
  const std::string file = (fs::path(dir) / (key + ".yaml")).string();
  spdlog::debug("[Coffer] Resolving key '{}' to file: {}", key, file);

  std::error_code ec;
  const fs::file_status st = fs::status(file, ec);
  if (st.type() == fs::file_type::not_found) return Fail(error, "YAML file not found: " + file);
  if (ec) return Fail(error, "Cannot check file: " + file + " (" + ec.message() + ")");
  // Only a regular file is an entry: a directory of that name must not be served as an empty text. The
  // read checks again on the descriptor, so a FIFO swapped in meanwhile cannot block the start-up.
  if (st.type() != fs::file_type::regular) return Fail(error, "Not a regular file: " + file);

  struct stat info {};
  std::string reason;
  const FileDescriptor fd = OpenRegularFile(file, /*follow_links=*/true, info, reason);
  if (!fd.Valid()) return Fail(error, "Cannot open file: " + file + " (" + reason + ")");
  std::string content;
  if (!ReadAll(fd.Get(), kMaxTextFileBytes, static_cast<std::size_t>(info.st_size), content, reason)) {
    return Fail(error, "Cannot read file: " + file + " (" + reason + ")");
  }
  spdlog::info("[Coffer] ✓ Read OK: {} ({} bytes)", file, content.size());
  return content;
}

}  // namespace vopa_core
