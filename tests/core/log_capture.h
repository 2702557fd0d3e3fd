// LogCapture: swaps the default spdlog logger for one that records every
// message (level and text) so tests can check the exact log lines. Restores the
// previous logger on destruction. Safe to read while another thread logs.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vopa_core::testing {

struct LoggedLine {
  spdlog::level::level_enum level;
  std::string text;
};

class RecordingSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::vector<LoggedLine> Lines() const {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    std::lock_guard<std::mutex> lock(lines_mutex_);
    lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
  }
  void flush_() override {}

 private:
  mutable std::mutex lines_mutex_;
  std::vector<LoggedLine> lines_;
};

class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<RecordingSink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LoggedLine> Lines() const { return sink_->Lines(); }

  // Number of lines whose text equals `text` exactly (at `level`, if given).
  size_t Count(const std::string& text, int level = -1) const {
    auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& l) {
      return l.text == text && (level < 0 || l.level == level);
    }));
  }
  bool Has(const std::string& text, int level = -1) const { return Count(text, level) > 0; }

  // Number of lines containing `fragment`.
  size_t CountContaining(const std::string& fragment) const {
    auto lines = Lines();
    return static_cast<size_t>(std::count_if(lines.begin(), lines.end(), [&](const LoggedLine& l) {
      return l.text.find(fragment) != std::string::npos;
    }));
  }
  bool HasContaining(const std::string& fragment) const { return CountContaining(fragment) > 0; }

  // Index of the first line equal to `text`, or -1.
  int IndexOf(const std::string& text) const {
    auto lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text == text) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vopa_core::testing
