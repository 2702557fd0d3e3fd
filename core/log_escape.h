// Escaping of texts that come from outside (switch requests, the handoff
// segment) before they reach a log line: a control character in a name must
// not forge or split log lines. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vopa_core {

// Outside names are logged several times per request; beyond this many bytes
// they are cut, so a huge name cannot flood the log.
inline constexpr size_t kMaxLoggedTextBytes = 256;

// `text` with every byte below 0x20, 0x7f and the backslash written as an
// escape (\n, \t, \r, \\ or \xNN); other bytes unchanged. A text longer
// than `max_length` bytes is cut there and marked "...(N bytes)" with its
// full length.
std::string EscapeForLog(std::string_view text, size_t max_length = kMaxLoggedTextBytes);

}  // namespace vopa_core
