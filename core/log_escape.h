// Escaping of texts that come from outside (switch requests, the handoff
// segment) before they reach a log line: a control character in a name must
// not forge or split log lines. Pure functions; any thread.
#pragma once

#include <string>
#include <string_view>

namespace vopa_core {

// `text` with every byte below 0x20, 0x7f and the backslash written as an
// escape (\n, \t, \r, \\ or \xNN); other bytes unchanged.
std::string EscapeForLog(std::string_view text);

}  // namespace vopa_core
