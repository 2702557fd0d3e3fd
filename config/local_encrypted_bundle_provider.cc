#include "config/local_encrypted_bundle_provider.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "config/regular_file.h"

namespace vopa_core {
namespace {

constexpr std::size_t kIvSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kKeySize = 32;
constexpr std::size_t kMaxKeyFileBytes = 4096;
constexpr const char* kManifestKey = "bundle_manifest";

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is about to be
// freed.
void WipeBytes(void* data, std::size_t size) {
  if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

// The whole allocation goes, spare capacity included: the text may have been built larger and shrunk.
void WipeString(std::string& text) {
  // Growing to the present capacity does not reallocate; it only makes the spare bytes part of the
  // string, so the next line may overwrite them.
  text.resize(text.capacity());
  WipeBytes(text.data(), text.size());
  text.clear();
}

// Holds secret bytes for one scope and wipes them on every way out of it.
template <typename T>
class WipeOnExit {
 public:
  // Keeps a reference, so the guarded value must be declared before its guard: locals are
  // destroyed in reverse order, and the wipe has to run while the value still exists.
  explicit WipeOnExit(T& value) : value_(value) {}
  ~WipeOnExit() { Wipe(value_); }
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;

 private:
  static void Wipe(std::string& s) { WipeString(s); }
  static void Wipe(std::vector<uint8_t>& v) {
    // Capacity rather than size, because AesGcmDecrypt shrinks its output and leaves bytes behind
    // the end.
    WipeBytes(v.data(), v.capacity());
    v.clear();
  }
  template <std::size_t N>
  static void Wipe(std::array<uint8_t, N>& a) {
    WipeBytes(a.data(), a.size());
  }
  static void Wipe(std::unordered_map<std::string, std::string>& m) {
    for (auto& entry : m) WipeString(entry.second);
    m.clear();
  }
  T& value_;
};

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Value of one hex digit in either case, or -1 for another character: '7' gives 7, 'b' and 'B'
// give 11.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsTrailingSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// "root" or "root or uid N": the accounts that may own the key file and the directories above it.
std::string TrustedOwners(uid_t self) {
  return self == 0 ? std::string("root") : "root or uid " + std::to_string(self);
}

// What is wrong with a directory above the key file, or "" when it is sound: it must be owned by root or
// `self`, and group and others must not be able to write to it unless it is sticky (where they cannot
// rename or remove what they do not own, as in /tmp).
std::string DirectoryProblem(const struct stat& st, uid_t self) {
  if (!S_ISDIR(st.st_mode)) return "is not a directory";
  if (st.st_uid != 0 && st.st_uid != self) {
    return "is owned by uid " + std::to_string(st.st_uid) + ", not by " + TrustedOwners(self);
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return "is writable by group or others";
  }
  return "";
}

// Resolves the key file's directory to its real path (`dir`, ending in '/') and checks every directory
// from the root down to it. A symbolic link among the parents is thereby followed: the checks and the
// open then go by the resolved path, so whatever a link pointed through, the key is read only from
// directories that no other account can change (the link's own directory is not on that path and does
// not matter). False with `error` on a refusal.
bool ResolveTrustedKeyDirectory(const std::string& path, uid_t self, std::string& dir, std::string& error) {
  const std::size_t slash = path.rfind('/');
  const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  char resolved[PATH_MAX];
  if (::realpath(parent.c_str(), resolved) == nullptr) {
    char buf[256];
    error = "Cannot read bundle key file: " + path + " (" + strerror_r(errno, buf, sizeof(buf)) + ")";
    return false;
  }
  const std::string real = resolved;
  std::vector<std::string> chain = {"/"};
  for (std::size_t i = 1; i < real.size(); ++i) {
    if (real[i] == '/') chain.push_back(real.substr(0, i));
  }
  if (real != "/") chain.push_back(real);
  for (const std::string& d : chain) {
    struct stat st {};
    // lstat: a link here would be a directory changed since it was resolved.
    const std::string problem =
        ::lstat(d.c_str(), &st) == 0 ? DirectoryProblem(st, self) : "cannot be examined";
    if (!problem.empty()) {
      error = "Bundle key file refused: " + path + " (directory " + d + " " + problem + ")";
      return false;
    }
  }
  dir = real == "/" ? real : real + "/";
  return true;
}

// Reads up to `limit` bytes of the key file into `out`; on failure `error` says why. The key is taken
// only from where no other account can put or change it, as ssh demands of a private key: a regular file
// (not a symbolic link) owned by root or this process's user that group and others can neither read nor
// write, in directories that pass ResolveTrustedKeyDirectory. The open never blocks (a FIFO put in the key's
// place would stall start-up for good).
bool ReadKeyFile(const std::string& path, std::size_t limit, std::string& out, std::string& error) {
  const uid_t self = ::geteuid();
  std::string dir;
  if (!ResolveTrustedKeyDirectory(path, self, dir, error)) return false;
  const std::size_t slash = path.rfind('/');
  const std::string resolved = dir + (slash == std::string::npos ? path : path.substr(slash + 1));

  struct stat st {};
  std::string reason;
  const FileDescriptor fd = OpenRegularFile(resolved, /*follow_links=*/false, st, reason);
  if (!fd.Valid()) {
    const bool not_regular = st.st_mode != 0 && !S_ISREG(st.st_mode);
    error = not_regular ? "Bundle key file is not a regular file: " + path
                        : "Cannot read bundle key file: " + path + " (" + reason + ")";
    return false;
  }
  if (st.st_uid != 0 && st.st_uid != self) {
    error = "Bundle key file refused: " + path + " (owned by uid " + std::to_string(st.st_uid) + ", not by " +
            TrustedOwners(self) + ")";
    return false;
  }
  if ((st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) != 0) {
    error = "Bundle key file must not be accessible by group or others: " + path;
    return false;
  }
  if (!ReadAll(fd.Get(), limit, static_cast<std::size_t>(st.st_size), out, reason)) {
    error = "Cannot read bundle key file: " + path + " (" + reason + ")";
    return false;
  }
  return true;
}

// The bundle key from its key file: 64 hex digits, optionally followed by white space.
bool LoadBundleKey(const std::optional<std::string>& configured, std::array<uint8_t, kKeySize>& key,
                   std::string& error) {
  std::string path;
  if (configured) {
    path = *configured;
  } else if (const char* env = std::getenv(LocalEncryptedBundleProvider::kKeyFileEnv)) {
    path = env;
  }
  if (path.empty()) {
    error = std::string("Bundle key not configured: set ") + LocalEncryptedBundleProvider::kKeyFileEnv +
            " to a file holding the 64-hex-digit key";
    return false;
  }

  std::string text;
  WipeOnExit<std::string> wipe_text(text);
  if (!ReadKeyFile(path, kMaxKeyFileBytes, text, error)) return false;
  std::size_t end = text.size();
  while (end > 0 && IsTrailingSpace(text[end - 1])) --end;
  bool ok = end == 2 * kKeySize;
  for (std::size_t i = 0; ok && i < kKeySize; ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      ok = false;
      break;
    }
    key[i] = static_cast<uint8_t>((hi << 4) | lo);
  }
  if (!ok) {
    WipeBytes(key.data(), key.size());
    error = "Bundle key file is malformed (expected 64 hex digits): " + path;
    return false;
  }
  return true;
}

}  // namespace

LocalEncryptedBundleProvider::LocalEncryptedBundleProvider() = default;

LocalEncryptedBundleProvider::LocalEncryptedBundleProvider(std::string key_file)
    : key_file_(std::move(key_file)) {}

LocalEncryptedBundleProvider::~LocalEncryptedBundleProvider() {
  // The guard is destroyed at the end of the destructor body, before the members are, so the
  // cached texts are wiped while the map is still alive.
  WipeOnExit<decltype(entries_)> wipe(entries_);
}

std::optional<std::string> LocalEncryptedBundleProvider::GetSecret(const std::string& bundle_path,
                                                                   const std::string& key,
                                                                   std::string& error) {
  // The flag is needed besides the path comparison: before the first load `loaded_path_` is empty
  // and would match an empty bundle path.
  if (!bundle_loaded_ || loaded_path_ != bundle_path) {
    if (!DecryptBundle(bundle_path, error)) return std::nullopt;
    // Recorded only after success, so a failed load is tried again on the next call, and the cache
    // stays tied to the path it came from.
    loaded_path_ = bundle_path;
  }

  if (key != kManifestKey) {
    const auto it = entries_.find(key);
    if (it == entries_.end()) {
      error = "Key not found in bundle: " + key;
      spdlog::warn("[LocalEncrypt] {}", error);
      return std::nullopt;
    }
    // The caller receives its own copy, which this class does not wipe.
    return it->second;
  }

  const auto own = entries_.find(kManifestKey);
  // A manifest stored in the bundle takes precedence over one built from the entry names.
  if (own != entries_.end()) return own->second;
  return BuildManifest();
}

// Lists the cached names as a JSON array, "[]" when there are none. The order is that of the hash
// map and therefore unspecified. Names are inserted as ScanEntries took them from the text,
// without further escaping.
std::string LocalEncryptedBundleProvider::BuildManifest() const {
  std::string manifest = "[";
  bool first = true;
  for (const auto& entry : entries_) {
    if (entry.first == kManifestKey) continue;
    if (!first) manifest += ',';
    first = false;
    manifest += '"';
    manifest += entry.first;
    manifest += '"';
  }
  manifest += ']';
  return manifest;
}

bool LocalEncryptedBundleProvider::DecryptBundle(const std::string& bundle_path, std::string& error) {
  spdlog::info("[LocalEncrypt] Decrypting bundle: {}", bundle_path);

  struct stat st {};
  std::string reason;
  const FileDescriptor fd = OpenRegularFile(bundle_path, /*follow_links=*/true, st, reason);
  if (!fd.Valid()) {
    // A FIFO or directory at the path is refused here like a missing file, so the chain moves on; the
    // reason tells the two apart.
    error = "Failed to open bundle file: " + bundle_path + " (" + reason + ")";
    spdlog::error("[LocalEncrypt] {}", error);
    return false;
  }
  // EVP takes the length as an int: a larger ciphertext is refused before anything is read.
  constexpr uint64_t kMaxFileBytes = kIvSize + kTagSize + uint64_t{INT_MAX};
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    error = "Bundle ciphertext too large: " +
            std::to_string(static_cast<uint64_t>(st.st_size) - kIvSize - kTagSize) + " bytes (max " +
            std::to_string(INT_MAX) + ")";
    spdlog::error("[LocalEncrypt] {}", error);
    return false;
  }
  std::string content;
  if (!ReadAll(fd.Get(), static_cast<std::size_t>(kMaxFileBytes), static_cast<std::size_t>(st.st_size),
               content, reason)) {
    error = "Failed to read bundle file: " + bundle_path + " (" + reason + ")";
    spdlog::error("[LocalEncrypt] {}", error);
    return false;
  }

  // A short file leaves the rest of the IV and tag zero; the tag check then fails.
  std::array<uint8_t, kIvSize + kTagSize> head{};
  const std::size_t head_got = std::min(content.size(), head.size());
  std::copy_n(reinterpret_cast<const uint8_t*>(content.data()), head_got, head.begin());
  const uint8_t* ciphertext = reinterpret_cast<const uint8_t*>(content.data()) + head_got;
  const std::size_t ciphertext_size = content.size() - head_got;

  spdlog::info("[LocalEncrypt] Read IV ({} bytes), TAG ({} bytes), CIPHERTEXT ({} bytes)", kIvSize, kTagSize,
               ciphertext_size);

  std::array<uint8_t, kKeySize> key{};
  WipeOnExit<std::array<uint8_t, kKeySize>> wipe_key(key);
  if (!LoadBundleKey(key_file_, key, error)) {
    spdlog::error("[LocalEncrypt] {}", error);
    return false;
  }

  std::vector<uint8_t> plaintext;
  WipeOnExit<std::vector<uint8_t>> wipe_plaintext(plaintext);
  if (!AesGcmDecrypt(key.data(), key.size(), head.data(), kIvSize, ciphertext, ciphertext_size,
                     head.data() + kIvSize, kTagSize, plaintext, error)) {
    spdlog::error("[LocalEncrypt] Decryption failed: {}", error);
    return false;
  }

  std::string text;
  WipeOnExit<std::string> wipe_text(text);
  std::unordered_map<std::string, std::string> scanned;
  WipeOnExit<std::unordered_map<std::string, std::string>> wipe_scanned(scanned);
  try {
    text.assign(plaintext.begin(), plaintext.end());
    ScanEntries(text, scanned);
  } catch (const std::exception& e) {
    error = std::string("JSON parse error: ") + e.what();
    spdlog::error("[LocalEncrypt] {}", error);
    return false;
  }
  // The previous cache is replaced only by a complete scan; the old texts are wiped on the way out.
  entries_.swap(scanned);
  bundle_loaded_ = true;
  spdlog::info("[LocalEncrypt] Successfully decrypted bundle, {} keys loaded", entries_.size());
  return true;
}

// `key` must point to 32 bytes: the cipher fixes that length and the length argument is not
// consulted.
bool LocalEncryptedBundleProvider::AesGcmDecrypt(const uint8_t* key, std::size_t /*key_len*/,
                                                 const uint8_t* iv, std::size_t iv_len,
                                                 const uint8_t* ciphertext, std::size_t ciphertext_len,
                                                 const uint8_t* tag, std::size_t tag_len,
                                                 std::vector<uint8_t>& output, std::string& error) {
  // Common failure exit. Decryption writes plaintext before the tag has been checked, so the
  // output is wiped before the error is reported.
  auto fail = [&](const char* text) {
    WipeBytes(output.data(), output.size());
    output.clear();
    error = text;
    return false;
  };
  if (ciphertext_len > static_cast<std::size_t>(INT_MAX)) return fail("Ciphertext too large");

  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) return fail("Failed to create EVP_CIPHER_CTX");
  // The cipher is selected first without key or IV, because the IV length has to be set before the
  // IV itself is supplied.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1) {
    return fail("EVP_DecryptInit_ex failed");
  }
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv_len), nullptr) != 1) {
    return fail("Failed to set IV length");
  }
  if (EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key, iv) != 1) return fail("Failed to set key and IV");

  // One spare byte keeps the output pointer valid for an empty ciphertext.
  output.assign(ciphertext_len + 1, 0);
  int produced = 0;
  // An empty vector may have a null data pointer, so a real address is passed along with length 0.
  static const uint8_t kNothing = 0;
  if (EVP_DecryptUpdate(ctx.get(), output.data(), &produced, ciphertext_len > 0 ? ciphertext : &kNothing,
                        static_cast<int>(ciphertext_len)) != 1) {
    return fail("EVP_DecryptUpdate failed");
  }
  // The expected tag must be in place before the final call, which compares it with the computed
  // one.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag_len),
                          const_cast<uint8_t*>(tag)) != 1) {
    return fail("Failed to set expected tag");
  }
  int final_len = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), output.data() + produced, &final_len) != 1) {
    return fail("Tag verification failed");
  }
  // Drops the spare byte: GCM output is as long as its input, so 100 ciphertext bytes leave 100 of
  // the 101 allocated.
  output.resize(static_cast<std::size_t>(produced) + static_cast<std::size_t>(final_len));
  return true;
}

// Walks the text as key, colon, value, passing over whatever lies between these marks without
// checking it; the input must therefore be a flat object whose values are all strings. An
// incomplete pair ends the scan, and the pairs found before it are kept.
void LocalEncryptedBundleProvider::ScanEntries(const std::string& text,
                                               std::unordered_map<std::string, std::string>& entries) {
  const std::size_t n = text.size();
  std::size_t p = 0;
  while (p < n) {
    const std::size_t key_open = text.find('"', p);
    if (key_open == std::string::npos || key_open + 1 >= n) return;
    const std::size_t key_close = text.find('"', key_open + 1);
    if (key_close == std::string::npos) return;
    const std::size_t colon = text.find(':', key_close + 1);
    if (colon == std::string::npos) return;
    const std::size_t value_open = text.find('"', colon + 1);
    if (value_open == std::string::npos || value_open + 1 >= n) return;
    const std::size_t value_start = value_open + 1;

    // The value ends at the first quote preceded by an even number of backslashes (an odd run escapes it).
    std::size_t value_close = std::string::npos;
    std::size_t backslashes = 0;
    // In a\"b" the first quote follows one backslash and belongs to the value, so the second one
    // closes it; in a\\" the quote follows two backslashes and closes the value.
    for (std::size_t i = value_start; i < n; ++i) {
      if (text[i] == '"' && backslashes % 2 == 0) {
        value_close = i;
        break;
      }
      backslashes = text[i] == '\\' ? backslashes + 1 : 0;
    }
    if (value_close == std::string::npos) return;

    std::string value;
    // Unescaping never lengthens the text, so this capacity suffices and no regrowth leaves
    // partial copies behind.
    value.reserve(value_close - value_start);
    for (std::size_t i = value_start; i < value_close; ++i) {
      const char c = text[i];
      // The second test keeps the look at the next character inside the value.
      if (c != '\\' || i + 1 >= value_close) {
        value += c;
        continue;
      }
      switch (text[i + 1]) {
        case '"':
          value += '"';
          ++i;
          break;
        case '\\':
          value += '\\';
          ++i;
          break;
        case 'n':
          value += '\n';
          ++i;
          break;
        case 'r':
          value += '\r';
          ++i;
          break;
        case 't':
          value += '\t';
          ++i;
          break;
        default:
          // \uXXXX, \/ and unknown escapes stay as written.
          value += '\\';
          // `i` stays on the backslash, so the next pass appends the following character as
          // ordinary text: \/ comes out as both characters.
          break;
      }
    }
    std::string& slot = entries[text.substr(key_open + 1, key_close - key_open - 1)];
    // For a repeated key the later value wins, and the earlier text is wiped before being
    // replaced.
    WipeString(slot);
    slot = std::move(value);
    WipeString(value);  // a short text is copied by the move, not handed over

    p = value_close + 1;
  }
}

}  // namespace vopa_core
