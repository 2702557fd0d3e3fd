#include "config/secure_buffer.h"

#include <openssl/crypto.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vopa_core {

SecureBuffer::SecureBuffer(std::string text) : buf_(std::move(text)) {
  WipeString(text);
  spdlog::debug("[Coffer] Constructor: buf_size={} bytes", buf_.size());
  if (buf_.empty()) {
    spdlog::debug("[Coffer] Empty buffer, skip mlock");
    return;
  }
  if (mlock(buf_.data(), buf_.size()) == 0) {
    mlocked_ = true;
    spdlog::debug("[Coffer] mlock OK: locked {} bytes at {}", buf_.size(),
                  static_cast<const void*>(buf_.data()));
  } else {
    const int err = errno;
    spdlog::warn("[Coffer] mlock failed for {} bytes (errno={}, {})", buf_.size(), err, std::strerror(err));
  }
}

SecureBuffer::~SecureBuffer() {
  spdlog::debug("[Coffer] Destructor: buf_size={} bytes, mlocked={}", buf_.size(), mlocked_ ? "yes" : "no");
  if (!buf_.empty()) {
    spdlog::debug("[Coffer] SecureZero: wiping {} bytes at {}", buf_.size(),
                  static_cast<const void*>(buf_.data()));
    // The spare capacity goes too: a provider may have built the text in place and shrunk it.
    OPENSSL_cleanse(buf_.data(), buf_.capacity());
    if (mlocked_) {
      if (munlock(buf_.data(), buf_.size()) == 0) {
        spdlog::debug("[Coffer] munlock OK: unlocked {} bytes", buf_.size());
      } else {
        spdlog::warn("[Coffer] munlock failed for {} bytes (errno={})", buf_.size(), errno);
      }
      mlocked_ = false;
    }
  }
  // The string's own destructor releases the storage.
}

void SecureBuffer::WipeString(std::string& text) {
  // Growing to the capacity stays within the current allocation, so no byte is moved elsewhere first.
  text.resize(text.capacity());
  if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

}  // namespace vopa_core
