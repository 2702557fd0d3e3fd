#pragma once

// Length header of a coffer frame: the body's size as a 32-bit unsigned big-endian number. Internal to the
// client library; the tests include it to check the encoding and the size limit without a 4 GiB body.

#include <cstddef>
#include <cstdint>

namespace coffer {

constexpr std::size_t kFrameHeaderSize = 4;
constexpr uint64_t kMaxFrameBodySize = 0xFFFFFFFFull;

// Writes the header for a body of `size` bytes. A body that the 32-bit field cannot describe is refused
// rather than wrapped into a short length that would desynchronise the stream.
inline bool EncodeFrameLength(std::size_t size, unsigned char (&out)[kFrameHeaderSize]) {
  if (static_cast<uint64_t>(size) > kMaxFrameBodySize) return false;
  const uint32_t n = static_cast<uint32_t>(size);
  out[0] = static_cast<unsigned char>(n >> 24);
  out[1] = static_cast<unsigned char>(n >> 16);
  out[2] = static_cast<unsigned char>(n >> 8);
  out[3] = static_cast<unsigned char>(n);
  return true;
}

inline uint32_t DecodeFrameLength(const unsigned char (&in)[kFrameHeaderSize]) {
  return (static_cast<uint32_t>(in[0]) << 24) | (static_cast<uint32_t>(in[1]) << 16) |
         (static_cast<uint32_t>(in[2]) << 8) | static_cast<uint32_t>(in[3]);
}

}  // namespace coffer
