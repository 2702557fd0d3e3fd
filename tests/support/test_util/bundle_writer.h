// Writes policy bundle files the way the bundle tool does: IV (12 bytes) ||
// GCM tag (16 bytes) || AES-256-GCM ciphertext of a flat JSON object, with a
// fresh random key and IV, and the key as the 64 hex digits that
// VOPA_BUNDLE_KEY_FILE names. Header-only; link OpenSSL::Crypto. Used from
// the test thread.
#pragma once

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <map>
#include <memory>
#include <stdexcept>
#include <string>

namespace vopa_core::testing {

// 32 random bytes.
inline std::string RandomBundleKey() {
  std::string key(32, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&key[0]), 32) != 1) throw std::runtime_error("RAND_bytes");
  return key;
}

inline std::string HexOf(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// {"k":"v",...} with the JSON escapes the entries need.
inline std::string BundleJson(const std::map<std::string, std::string>& entries) {
  std::string out = "{";
  for (const auto& [key, value] : entries) {
    if (out.size() > 1) out += ",";
    out += "\"" + key + "\":\"";
    for (char c : value) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += c;
      } else if (c == '\n') {
        out += "\\n";
      } else {
        out += c;
      }
    }
    out += "\"";
  }
  return out + "}";
}

inline std::string EncryptBundle(const std::string& key, const std::string& plaintext) {
  unsigned char iv[12];
  unsigned char tag[16];
  if (RAND_bytes(iv, sizeof(iv)) != 1) throw std::runtime_error("RAND_bytes");
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(),
                                                                      &EVP_CIPHER_CTX_free);
  std::string ciphertext(plaintext.size() + 16, '\0');
  int len = 0;
  int total = 0;
  static const unsigned char kNothing = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, 12, nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, reinterpret_cast<const unsigned char*>(key.data()),
                         iv) == 1 &&
      EVP_EncryptUpdate(
          ctx.get(), reinterpret_cast<unsigned char*>(&ciphertext[0]), &len,
          plaintext.empty() ? &kNothing : reinterpret_cast<const unsigned char*>(plaintext.data()),
          static_cast<int>(plaintext.size())) == 1 &&
      (total = len,
       EVP_EncryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&ciphertext[0]) + total, &len) == 1) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, tag) == 1;
  if (!ok) throw std::runtime_error("bundle encryption failed");
  ciphertext.resize(static_cast<size_t>(total + len));
  return std::string(reinterpret_cast<char*>(iv), 12) + std::string(reinterpret_cast<char*>(tag), 16) +
         ciphertext;
}

}  // namespace vopa_core::testing
