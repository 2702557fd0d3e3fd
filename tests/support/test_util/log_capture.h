// LogCapture: swaps spdlog's default logger for one that records every message
// (level and payload) while the object lives, and restores the previous default
// logger on destruction. Owned by one test (stack object or fixture member);
// the code under test may log from any thread while the test reads the lines.
#pragma once

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vopa_core::testing {

struct LoggedLine {
  spdlog::level::level_enum level;
  std::string text;  // the payload only, without pattern or line end

  // "[level] text", with spdlog's level names ("warning", "error", ...).
  std::string Formatted() const {
    const auto name = spdlog::level::to_string_view(level);
    return "[" + std::string(name.data(), name.size()) + "] " + text;
  }
};

// Sink behind LogCapture. spdlog serialises sink_it_ with the base_sink mutex;
// the separate lines mutex lets the test thread copy the lines without
// reaching into spdlog's internals.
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
  using Level = std::optional<spdlog::level::level_enum>;

  LogCapture() : sink_(std::make_shared<RecordingSink>()), previous_(spdlog::default_logger()) {
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every captured line, oldest first.
  std::vector<LoggedLine> Lines() const { return sink_->Lines(); }

  // All lines as "[level] text\n", for searches over the whole log.
  std::string Text() const {
    std::string out;
    for (const LoggedLine& l : Lines()) out += l.Formatted() + "\n";
    return out;
  }

  // Lines whose text equals `text` exactly (at `level`, if given).
  size_t Count(const std::string& text, Level level = std::nullopt) const {
    size_t n = 0;
    for (const LoggedLine& l : Lines()) n += (l.text == text && LevelMatches(l, level)) ? 1 : 0;
    return n;
  }
  bool Has(const std::string& text, Level level = std::nullopt) const { return Count(text, level) > 0; }

  // Lines whose text contains `fragment` (at `level`, if given).
  size_t CountContaining(const std::string& fragment, Level level = std::nullopt) const {
    size_t n = 0;
    for (const LoggedLine& l : Lines()) {
      n += (l.text.find(fragment) != std::string::npos && LevelMatches(l, level)) ? 1 : 0;
    }
    return n;
  }
  bool HasContaining(const std::string& fragment, Level level = std::nullopt) const {
    return CountContaining(fragment, level) > 0;
  }

  // Lines logged at `level`.
  size_t CountAt(spdlog::level::level_enum level) const {
    size_t n = 0;
    for (const LoggedLine& l : Lines()) n += l.level == level ? 1 : 0;
    return n;
  }

  // Index of the first line whose text equals `text` (at `level`, if given), or -1.
  int IndexOf(const std::string& text, Level level = std::nullopt) const {
    const std::vector<LoggedLine> lines = Lines();
    for (size_t i = 0; i < lines.size(); ++i) {
      if (lines[i].text == text && LevelMatches(lines[i], level)) return static_cast<int>(i);
    }
    return -1;
  }

 private:
  static bool LevelMatches(const LoggedLine& l, Level level) { return !level || l.level == *level; }

  std::shared_ptr<RecordingSink> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vopa_core::testing
