/*
 * Rewrites a text byte by byte into a printable form on one line, after cutting it to the allowed
 * length.
 */
#include "core/log_escape.h"

namespace vopa_core {

std::string EscapeForLog(std::string_view text, size_t max_length) {
  static constexpr char kHex[] = "0123456789abcdef";
  // The limit counts input bytes, so escapes can make the result longer than max_length.
  const std::string_view shown = text.substr(0, max_length);
  std::string out;
  out.reserve(shown.size() + 24);
  for (char c : shown) {
    // Where char is signed, bytes from 0x80 up would be negative and pass the b < 0x20 test.
    const unsigned char b = static_cast<unsigned char>(c);
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20 || b == 0x7f) {
          out += "\\x";
          out += kHex[b >> 4];
          out += kHex[b & 0xf];
        } else {
          out += c;
        }
    }
  }
  if (shown.size() < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
  return out;
}

}  // namespace vopa_core
