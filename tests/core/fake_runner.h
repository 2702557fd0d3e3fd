// FakeRunner and RunnerWorld: scripted runners for the runtime tests, built
// through the runner class table exactly as the real classes will be. Each
// fake takes its behaviour from its runner file:
//   BaseConfig.policy.type    -> Name()
//   BaseConfig.obs_nums       -> ExitCheck becomes true after that many Runs (0: never)
//   BaseConfig.policy.device  -> next_action_ (unless "cpu", the default)
//   BaseConfig.use_debug      -> Configure throws
//   BaseConfig.q_nums         -> Run throws (when not 0)
// Every call is recorded in the shared RunnerWorld, which the test reads while
// the control loop runs on another thread.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "core/hal_interface.h"
#include "core/runner_base.h"
#include "core/runner_class_table.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core::testing {

class RunnerWorld {
 public:
  void Record(const std::string& event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(event);
    cv_.notify_all();
  }
  std::vector<std::string> Events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
  }
  size_t Count(const std::string& event) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return static_cast<size_t>(std::count(events_.begin(), events_.end(), event));
  }
  // Events of one kind ("Run", "PreRunOnce", ...) as "name:kind", in order.
  std::vector<std::string> Only(const std::string& kind) const {
    std::vector<std::string> out;
    for (const std::string& e : Events()) {
      if (e.size() > kind.size() && e.compare(e.size() - kind.size(), kind.size(), kind) == 0 &&
          e[e.size() - kind.size() - 1] == ':') {
        out.push_back(e);
      }
    }
    return out;
  }
  // Waits until `event` was recorded at least `n` times.
  bool WaitFor(const std::string& event, size_t n = 1,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] {
      return static_cast<size_t>(std::count(events_.begin(), events_.end(), event)) >= n;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
  }
  // Number of joint states the last PreRunOnce of runner `name` received.
  void RecordPreRunJoints(const std::string& name, size_t count) {
    std::lock_guard<std::mutex> lock(mutex_);
    prerun_joints_[name] = count;
  }
  size_t PreRunJoints(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = prerun_joints_.find(name);
    return it == prerun_joints_.end() ? 0 : it->second;
  }

  // A table whose five rows build fakes that record their class key.
  RunnerClassTable MakeTable() {
    RunnerClassTable table = DefaultRunnerClassTable();
    for (RunnerClass& row : table) {
      const std::string key = row.key;
      row.create = [this, key]() -> std::unique_ptr<RunnerBase> { return MakeRunner(key); };
    }
    return table;
  }

  std::unique_ptr<RunnerBase> MakeRunner(const std::string& class_key);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable cv_;
  std::vector<std::string> events_;
  std::map<std::string, size_t> prerun_joints_;
};

class FakeRunner : public RunnerBase {
 public:
  FakeRunner(RunnerWorld* world, std::string class_key) : world_(world), class_key_(std::move(class_key)) {
    world_->Record("construct:" + class_key_);
  }
  ~FakeRunner() override { world_->Record(name_ + ":destroy"); }

  void Configure(const RunnerConfig& config) override {
    name_ = config.policy_type;
    exit_after_ = config.obs_nums;
    if (config.policy_device != "cpu") next_action_ = config.policy_device;
    world_->Record(name_ + ":Configure");
    throw_in_run_ = config.q_nums != 0;
    if (config.use_debug) throw std::runtime_error("configure failed for " + name_);
  }
  void Init(HalInterface* hal) override {
    hal_ = hal;
    world_->Record(name_ + ":Init");
  }
  void PreRunOnce(const std::vector<JointState>& joints, const ImuState&) override {
    world_->RecordPreRunJoints(name_, joints.size());
    world_->Record(name_ + ":PreRunOnce");
  }
  void Run(const std::vector<JointState>& joints, const ImuState&) override {
    if (throw_in_run_) throw std::runtime_error("run failed for " + name_);
    ++runs_;
    commands_.resize(joints.size());
    for (size_t i = 0; i < joints.size(); ++i) {
      commands_[i].name = joints[i].name;
      commands_[i].position = joints[i].position;
    }
    if (hal_) hal_->PublishCommands(commands_);
    world_->Record(name_ + ":Run");
  }
  bool ExitCheck() const override { return exit_after_ > 0 && runs_ >= exit_after_; }
  void AfterExit() override { world_->Record(name_ + ":AfterExit"); }
  void Shutdown() override { world_->Record(name_ + ":Shutdown"); }
  std::string Name() const override { return name_; }

 private:
  RunnerWorld* world_;
  std::string class_key_;
  std::string name_ = "unconfigured";
  int exit_after_ = 0;
  bool throw_in_run_ = false;
  int runs_ = 0;
  HalInterface* hal_ = nullptr;
  std::vector<JointCommand> commands_;
};

inline std::unique_ptr<RunnerBase> RunnerWorld::MakeRunner(const std::string& class_key) {
  return std::make_unique<FakeRunner>(this, class_key);
}

// Writes a runner file for FakeRunner into `dir`: its model type, its Name(),
// the number of Runs after which it exits (0: never), its own next action and
// whether Configure or Run throws.
inline void WriteRunnerFile(const TempDir& dir, const std::string& rel, const std::string& model_type,
                            const std::string& name, int exit_after = 0, const std::string& next_action = "",
                            bool throw_in_configure = false, bool throw_in_run = false) {
  std::string text = "BaseConfig:\n  model_type: " + model_type +
                     "\n  obs_nums: " + std::to_string(exit_after) +
                     "\n  use_debug: " + (throw_in_configure ? "true" : "false") +
                     "\n  q_nums: " + (throw_in_run ? "1" : "0") + "\n  policy:\n    type: " + name + "\n";
  text += "    device: " + (next_action.empty() ? std::string("cpu") : next_action) + "\n";
  dir.Write(rel, text);
}

}  // namespace vopa_core::testing
