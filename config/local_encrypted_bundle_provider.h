#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "config/rl_bundle_provider.h"

namespace vopa_core {

// Serves the policy bundle by decrypting the bundle file itself, without the coffer service: the fallback
// `main` installs when the coffer provider is unusable or fails its warm-up.
//
// The bundle file is IV (12 bytes) || GCM tag (16 bytes) || AES-256-GCM ciphertext of a flat JSON object
// mapping entry keys to texts. The 32-byte key is a deployment setting: the file named by the environment
// variable VOPA_BUNDLE_KEY_FILE (or given to the constructor) holds it as 64 hex digits. The key is read
// only while a bundle is decrypted and wiped right after; it is never logged.
//
// A bundle is decrypted once per bundle path and its entries are kept in memory for the provider's life.
// Owned through shared pointers by `main` and `ConfigParser`; called on the main thread only, no lock.
class LocalEncryptedBundleProvider : public RlBundleProvider {
 public:
  static constexpr const char* kKeyFileEnv = "VOPA_BUNDLE_KEY_FILE";

  // Takes the key file from VOPA_BUNDLE_KEY_FILE when a bundle is first decrypted.
  LocalEncryptedBundleProvider();
  // Takes the key from `key_file` instead of the environment.
  explicit LocalEncryptedBundleProvider(std::string key_file);
  ~LocalEncryptedBundleProvider() override;

  LocalEncryptedBundleProvider(const LocalEncryptedBundleProvider&) = delete;
  LocalEncryptedBundleProvider& operator=(const LocalEncryptedBundleProvider&) = delete;

  std::optional<std::string> GetSecret(const std::string& bundle_path, const std::string& key,
                                       std::string& error) override;

  // AES-256-GCM decryption over EVP with no additional authenticated data. On failure `error` names the
  // step that failed and `output` holds no plaintext (the unauthenticated bytes are wiped).
  static bool AesGcmDecrypt(const uint8_t* key, std::size_t key_len, const uint8_t* iv, std::size_t iv_len,
                            const uint8_t* ciphertext, std::size_t ciphertext_len, const uint8_t* tag,
                            std::size_t tag_len, std::vector<uint8_t>& output, std::string& error);

  // Extracts the string pairs of a decrypted bundle into `entries` (replacing same-named ones).
  static void ScanEntries(const std::string& text, std::unordered_map<std::string, std::string>& entries);

 private:
  bool DecryptBundle(const std::string& bundle_path, std::string& error);
  std::string BuildManifest() const;

  std::optional<std::string> key_file_;  // set: explicit key file; empty: read the environment variable
  bool bundle_loaded_ = false;
  std::string loaded_path_;
  std::unordered_map<std::string, std::string> entries_;
};

}  // namespace vopa_core
