// Escaping of texts that come from outside (switch requests, the handoff
// segment) before they reach a log line: a control character in a name must
// not forge or split log lines. Pure functions; any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vopa_core {

// `text` with every byte below 0x20, 0x7f and the backslash written as an
// escape (\n, \t, \r, \\ or \xNN); other bytes unchanged. A text longer
// than `max_length` bytes is cut there and marked "...(N bytes)", so a huge
// name cannot flood the log.
std::string EscapeForLog(std::string_view text, size_t max_length = std::string_view::npos);

}  // namespace vopa_core
