// Fuzzes the scanner that turns a decrypted policy bundle (a flat JSON object of string members) into the
// local encrypted provider's entry table. The input is the plaintext as decryption hands it over, zero bytes
// included. Besides the sanitizers it checks what the scanner promises: a key never holds a quote and no
// entry is longer than the text it came from.
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "config/local_encrypted_bundle_provider.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vopa_core::LocalEncryptedBundleProvider;
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::unordered_map<std::string, std::string> entries;
  LocalEncryptedBundleProvider::ScanEntries(text, entries);
  for (const auto& [key, value] : entries) {
    if (key.find('"') != std::string::npos || key.size() + value.size() > size) __builtin_trap();
  }
  return 0;
}
