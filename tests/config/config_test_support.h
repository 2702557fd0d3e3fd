/*
 * Gives tests a private directory on disk and a view of what was logged. Both helpers are tied to
 * scope: the constructor sets up the directory or swaps the default logger, and the destructor
 * undoes it. Captures may be nested if they end in reverse order, since each restores the logger
 * it found.
 */
#pragma once

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vopa_core::testing {

// A fresh directory per fixture, unique across parallel test processes; removed with everything in it.
class TempDir {
 public:
  TempDir() {
    // The process id separates parallel processes and the counter separates objects within one, as
    // in vopa_config_4211_0 and vopa_config_4211_1.
    static std::atomic<int> counter{0};
    path_ = std::filesystem::temp_directory_path() /
            ("vopa_config_" + std::to_string(getpid()) + "_" + std::to_string(counter++));
    // A crashed run with the same process id may have left files behind.
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path() const { return path_.string(); }

  // Writes `text` to `relative` (directories created) and returns the full path.
  std::string Write(const std::string& relative, const std::string& text) const {
    const std::filesystem::path file = path_ / relative;
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    return file.string();
  }

 private:
  std::filesystem::path path_;
};

// Captures the default logger's lines (payload only) while it lives, then restores the previous logger.
class LogCapture {
 public:
  // The sink keeps the newest 512 lines, so older ones drop out of a longer capture.
  LogCapture()
      : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(512)), previous_(spdlog::default_logger()) {
    sink_->set_pattern("[%l] %v");
    auto logger = std::make_shared<spdlog::logger>("capture", sink_);
    logger->set_level(spdlog::level::debug);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(previous_); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->last_formatted(); }

  // Compares whole lines including the level prefix, for example "[warning] text", after removing
  // the line ending.
  bool Has(const std::string& line) const {
    for (std::string l : Lines()) {
      while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
      if (l == line) return true;
    }
    return false;
  }

  bool Contains(const std::string& part) const {
    for (const std::string& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

}  // namespace vopa_core::testing
