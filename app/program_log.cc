#include "app/program_log.h"

#include <fmt/format.h>
#include <spdlog/async.h>
#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vopa_core {

namespace {

// Standard output written with write(2), not through the stdio stream: the
// logging thread may wait in a stalled output for good, and it must not hold
// the stream's lock meanwhile, or whatever else flushes stdio (exit, a
// sanitizer's _exit) would wait with it. With the program's pattern (no
// colour range) the bytes are those of spdlog's own console sink.
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    const char* data = formatted.data();
    size_t left = formatted.size();
    while (left > 0) {
      const ssize_t written = ::write(STDOUT_FILENO, data, left);
      if (written > 0) {
        data += written;
        left -= static_cast<size_t>(written);
      } else if (written < 0 && errno == EINTR) {
        continue;
      } else {
        return;  // the reader went away (EPIPE) or the output failed: the line is lost
      }
    }
  }
  void flush_() override {}
};

// Stands between the queue and the real output. spdlog calls it from its
// logging thread only; the pattern set-up of start-up goes straight through
// to the output, and FlushProgramLog waits on it from the main thread.
class DropReportingSink final : public spdlog::sinks::sink {
 public:
  DropReportingSink(spdlog::sink_ptr output, std::weak_ptr<spdlog::details::thread_pool> pool)
      : output_(std::move(output)), pool_(std::move(pool)) {}

  void log(const spdlog::details::log_msg& msg) override {
    ReportDrops(msg.logger_name);
    output_->log(msg);
  }

  // A flush that leaves the queue empty has written every line queued before
  // it, whichever flush request it answers; counting only those keeps a
  // waiter from taking an earlier flush for its own.
  void flush() override {
    ReportDrops("");
    output_->flush();
    if (!QueueEmpty()) return;
    // The pool is let go of before the waiter wakes: a main thread that then
    // exits releases the registry's reference, and the last one must not be
    // this (the pool's own) thread's, or the pool would join itself.
    {
      std::lock_guard<std::mutex> lock(flush_mutex_);
      ++drained_flushes_;
    }
    flushed_.notify_all();
  }

  void set_pattern(const std::string& pattern) override { output_->set_pattern(pattern); }
  void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override {
    output_->set_formatter(std::move(formatter));
  }

  uint64_t DrainedFlushes() const {
    std::lock_guard<std::mutex> lock(flush_mutex_);
    return drained_flushes_;
  }

  // True once a flush beyond the first `count` has drained the queue.
  bool WaitForDrainAfter(uint64_t count, std::chrono::milliseconds bound) const {
    std::unique_lock<std::mutex> lock(flush_mutex_);
    return flushed_.wait_for(lock, bound, [&] { return drained_flushes_ > count; });
  }

 private:
  bool QueueEmpty() const {
    const std::shared_ptr<spdlog::details::thread_pool> pool = pool_.lock();
    return !pool || pool->queue_size() == 0;
  }

  // The queue counts the lines it overwrote; the ones not yet reported went
  // missing just before the line now written.
  void ReportDrops(spdlog::string_view_t logger_name) {
    const std::shared_ptr<spdlog::details::thread_pool> pool = pool_.lock();
    if (!pool) return;
    const size_t dropped = pool->overrun_counter();
    if (dropped == reported_) return;
    const std::string text =
        fmt::format("[Log] {} lines dropped: the output could not keep up", dropped - reported_);
    reported_ = dropped;
    output_->log(spdlog::details::log_msg(logger_name, spdlog::level::warn, text));
  }

  const spdlog::sink_ptr output_;
  const std::weak_ptr<spdlog::details::thread_pool> pool_;
  size_t reported_ = 0;  // logging thread only

  mutable std::mutex flush_mutex_;
  mutable std::condition_variable flushed_;
  uint64_t drained_flushes_ = 0;
};

// Set by InstallProgramLog, read by FlushProgramLog; both on the main thread.
std::shared_ptr<DropReportingSink> g_log_sink;

}  // namespace

void InstallProgramLog(spdlog::sink_ptr output, size_t queue_lines) {
  if (!output) output = std::make_shared<StdoutSink>();
  // Not shared with the logging thread yet: nothing can hold its lock.
  output->set_pattern(kProgramLogPattern);
  // The registry owns the pool; the logger and the sink only refer to it.
  spdlog::init_thread_pool(queue_lines, 1);
  const std::shared_ptr<spdlog::details::thread_pool> pool = spdlog::thread_pool();
  auto sink = std::make_shared<DropReportingSink>(std::move(output), pool);
  auto logger =
      std::make_shared<spdlog::async_logger>("", sink, pool, spdlog::async_overflow_policy::overrun_oldest);
  logger->set_level(kProgramLogLevel);
  spdlog::set_default_logger(logger);
  g_log_sink = std::move(sink);
}

bool FlushProgramLog(std::chrono::milliseconds bound) {
  const std::shared_ptr<spdlog::logger> logger = spdlog::default_logger();
  if (!g_log_sink) {
    logger->flush();
    return true;
  }
  const uint64_t before = g_log_sink->DrainedFlushes();
  // Queued behind every line logged so far; never blocks.
  logger->flush();
  return g_log_sink->WaitForDrainAfter(before, bound);
}

}  // namespace vopa_core
