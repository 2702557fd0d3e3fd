// The program's asynchronous log: a stalled output never holds up a logging
// call, drops the oldest lines and reports how many once it moves again.
#include "app/program_log.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace vopa_core {
namespace {

using namespace std::chrono_literals;

// An output that can be stalled: while closed, the logging thread blocks in
// it the way it blocks in a write to a pipe nobody reads.
class StallableSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  void Close() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    open_ = false;
    blocked_ = false;
  }
  void Open() {
    {
      std::lock_guard<std::mutex> lock(state_mutex_);
      open_ = true;
    }
    changed_.notify_all();
  }
  // Waits until the logging thread is blocked in the closed output.
  bool WaitUntilBlocked() {
    std::unique_lock<std::mutex> lock(state_mutex_);
    return changed_.wait_for(lock, 10s, [&] { return blocked_; });
  }
  // Waits until `count` lines have been written.
  bool WaitForLines(size_t count) {
    std::unique_lock<std::mutex> lock(state_mutex_);
    return changed_.wait_for(lock, 10s, [&] { return lines_.size() >= count; });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(state_mutex_);
    return lines_;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    std::unique_lock<std::mutex> lock(state_mutex_);
    blocked_ = !open_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
    lines_.emplace_back(formatted.data(), formatted.size());
    changed_.notify_all();
  }
  void flush_() override {}

 private:
  std::mutex state_mutex_;
  std::condition_variable changed_;
  bool open_ = true;
  bool blocked_ = false;
  std::vector<std::string> lines_;
};

// Installs the program's log over a stallable output and puts the previous
// default logger back afterwards.
class ProgramLogTest : public ::testing::Test {
 protected:
  ProgramLogTest() : previous_(spdlog::default_logger()) { InstallProgramLog(output_, kQueue); }
  ~ProgramLogTest() override {
    output_->Open();
    FlushProgramLog(10s);
    spdlog::set_default_logger(previous_);
  }

  static constexpr size_t kQueue = 8;
  std::shared_ptr<StallableSink> output_ = std::make_shared<StallableSink>();
  std::shared_ptr<spdlog::logger> previous_;
};

// "[2026-01-02 03:04:05.678] [info] text\n"
::testing::AssertionResult IsLine(const std::string& line, const std::string& level,
                                  const std::string& text) {
  static const std::regex stamp(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3}\] )");
  const std::string tail = "[" + level + "] " + text + "\n";
  if (line.size() < tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0 ||
      !std::regex_match(line.substr(0, line.size() - tail.size()), stamp)) {
    return ::testing::AssertionFailure() << "line '" << line << "', expected '<stamp> " << tail << "'";
  }
  return ::testing::AssertionSuccess();
}

TEST_F(ProgramLogTest, StalledOutputDropsTheOldestLinesAndReportsTheirCount) {
  spdlog::debug("below the level");
  output_->Close();
  spdlog::info("first");
  ASSERT_TRUE(output_->WaitUntilBlocked());
  // Twenty lines for a queue of eight: every call returns at once.
  auto burst = std::async(std::launch::async, [] {
    for (int i = 0; i < 20; ++i) spdlog::warn("line {}", i);
  });
  ASSERT_EQ(burst.wait_for(10s), std::future_status::ready) << "a logging call waited on the output";
  output_->Open();
  ASSERT_TRUE(output_->WaitForLines(1 + 1 + kQueue));
  ASSERT_TRUE(FlushProgramLog(10s));

  const std::vector<std::string> lines = output_->Lines();
  ASSERT_EQ(lines.size(), 1 + 1 + kQueue);
  EXPECT_TRUE(IsLine(lines[0], "info", "first"));
  EXPECT_TRUE(IsLine(lines[1], "warning", "[Log] 12 lines dropped: the output could not keep up"));
  for (size_t i = 0; i < kQueue; ++i) {
    EXPECT_TRUE(IsLine(lines[2 + i], "warning", "line " + std::to_string(12 + i))) << "the newest survive";
  }
}

TEST_F(ProgramLogTest, FlushIsBoundedWhileTheOutputIsStalled) {
  output_->Close();
  spdlog::error("stuck");
  ASSERT_TRUE(output_->WaitUntilBlocked());
  EXPECT_FALSE(FlushProgramLog(20ms));
  spdlog::info("after");
  output_->Open();
  EXPECT_TRUE(FlushProgramLog(10s));
  const std::vector<std::string> lines = output_->Lines();
  ASSERT_EQ(lines.size(), 2u) << "nothing was dropped, nothing reported";
  EXPECT_TRUE(IsLine(lines[0], "error", "stuck"));
  EXPECT_TRUE(IsLine(lines[1], "info", "after"));
}

}  // namespace
}  // namespace vopa_core
