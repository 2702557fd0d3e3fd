#pragma once

#include <string>

namespace vopa_core {

// Holds one bundle entry's plaintext while it is parsed: the bytes are locked in memory (so they are not
// paged out) and wiped with a wipe the optimiser cannot remove when the buffer goes. Lives only as a local
// of `ConfigParser::LoadYamlNode` on the main thread; never copied or moved, so no second copy of the
// plaintext is left behind by the buffer itself.
class SecureBuffer {
 public:
  // Takes over `text` (moved in, not copied); a failed lock only warns.
  explicit SecureBuffer(std::string text);
  ~SecureBuffer();

  SecureBuffer(const SecureBuffer&) = delete;
  SecureBuffer& operator=(const SecureBuffer&) = delete;
  SecureBuffer(SecureBuffer&&) = delete;
  SecureBuffer& operator=(SecureBuffer&&) = delete;

  const std::string& Text() const { return buf_; }
  bool Locked() const { return mlocked_; }

  // Wipes every byte a string holds, spare capacity included, and leaves it empty. Used on the
  // moved-from strings the plaintext passed through: a short text lives inside the string object and a
  // move copies it, leaving the old bytes behind.
  static void WipeString(std::string& text);

 private:
  std::string buf_;
  bool mlocked_ = false;
};

}  // namespace vopa_core
