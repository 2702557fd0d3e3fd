// The log of vopa_core_r9x: spdlog's default logger made asynchronous, so
// that no thread of the control path (control loop, spin thread, publisher)
// ever waits on standard output. A logging call only copies its line into a
// bounded queue; one logging thread writes the queue out. When the output
// cannot keep up (a paused terminal, a stalled pipe reader) the queue drops
// its oldest lines, and the first line written once the output moves again
// is a warning with the number dropped. Texts, levels and the pattern are
// those of the synchronous logger it replaces.
//
// main installs it once, on the main thread, as soon as the command line is
// accepted: after the signal mask is set (the logging thread inherits the
// mask) and before the first line is logged. It flushes it on every way out
// that is not taken by a signal.
#pragma once

#include <spdlog/common.h>

#include <chrono>
#include <cstddef>

namespace vopa_core {

// Lines held while the output is stalled: far more than start-up or a
// runner creation logs in one burst.
inline constexpr size_t kLogQueueLines = 4096;

// The program's level and line pattern.
inline constexpr spdlog::level::level_enum kProgramLogLevel = spdlog::level::info;
inline constexpr const char* kProgramLogPattern = "[%Y-%m-%d %H:%M:%S.%e] [%l] %v";

// Makes an asynchronous logger over `output` (standard output, written with
// write(2), when null) the default logger, at the program's level and with
// its pattern, set on the output before the logging thread can hold it.
// `queue_lines` bounds the queue. A later spdlog::set_level takes effect at
// once; a later set_pattern waits for the output's lock, which the logging
// thread holds for as long as the output is stalled: start-up calls neither.
void InstallProgramLog(spdlog::sink_ptr output = nullptr, size_t queue_lines = kLogQueueLines);

// Waits up to `bound` until every line logged before the call has been
// written and the output flushed. False on time-out: the output is stalled
// and the logging thread blocked in it. Without InstallProgramLog it flushes
// the default logger.
bool FlushProgramLog(std::chrono::milliseconds bound);

}  // namespace vopa_core
