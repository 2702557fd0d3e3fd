// ActionManager: turns action names into running runners. It keeps the action
// table of action_setting.yaml, pre-loads the first runner of every action at
// start-up, and on request replaces the current runner by the runner of
// another action, following the action's pre-action chain. "stop" and
// "damping" always give the damping stop runner. It also remembers which
// action to enter after a chained pre-action and which successor the table
// names for the current action.
//
// Owned by Core. Every operation runs on the control (main) thread, except:
//   HasActiveRunner  any thread (an atomic mirror of the current-runner
//                    pointer; a momentarily stale answer is fine);
//   CreateRunner, PrepareRunner
//                    also the runner preparation thread. They only read the
//                    tables set by Init, and one creation runs at a time (a
//                    creation waits for the one in progress), so runner
//                    files and bundles are never read by two threads at once.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/action_setting.h"
#include "core/hal_interface.h"
#include "core/runner_base.h"
#include "core/runner_class_table.h"

namespace vopa_core {

// What entering an action takes, judged from the manager's state at the time
// of asking: the action whose runner becomes current at the end of the
// pre-action chain, and whether that runner must first be created (it is
// neither the damping stop nor pre-loaded).
struct TransitionPlan {
  std::string entry_action;
  bool needs_creation = false;
  ActionRunnerEntry runner;  // the entry action's first runner (when it needs creation)
};

// A runner made ahead of the transition that enters `action`.
struct PreparedRunner {
  std::string action;
  std::unique_ptr<RunnerBase> runner;
};

class ActionManager {
 public:
  // `runner_classes` picks and builds the runner class of each runner file.
  explicit ActionManager(RunnerClassTable runner_classes = DefaultRunnerClassTable());
  ~ActionManager() = default;
  ActionManager(const ActionManager&) = delete;
  ActionManager& operator=(const ActionManager&) = delete;

  // Copies the tables and pre-loads one runner per action; always true. A
  // runner that throws while it is built is logged and not pre-loaded.
  bool Init(const ActionSetting& setting, const std::string& config_dir, HalInterface* hal);

  // Makes the runner of `action` current. The old runner is shut down first,
  // whatever the outcome. Only the chain's own next step (entering the chain
  // target after ConsumePendingAction handed it out) keeps the chain state;
  // any other request starts from an empty chain. On failure no runner is
  // current, the chain state is cleared and the robot interface drops the
  // staged commands.
  //
  // With `prepared`, the action whose runner would be created on demand uses
  // the prepared runner instead when it is that runner's action; a prepared
  // runner that is not used is destroyed without Shutdown.
  bool TransitionTo(const std::string& action, PreparedRunner prepared = {});

  // Whether TransitionTo(action) would find every action on its way (the
  // target and its pre-action chain, without a cycle), judged from the current
  // state and without touching it. Logs the reason when not. Runner creation
  // itself can still fail.
  bool CanTransitionTo(const std::string& action) const;
  // The same judgement, with what the transition would enter; false (with the
  // reason logged) when CanTransitionTo is false.
  bool PlanTransition(const std::string& action, TransitionPlan& plan) const;
  // Creates the runner a plan needs, as TransitionTo would create it on
  // demand (with the same log lines); null when it cannot be created. Leaves
  // the manager's state alone; safe on the preparation thread.
  std::unique_ptr<RunnerBase> PrepareRunner(const TransitionPlan& plan) const;

  RunnerBase* GetCurrentRunner() const { return current_runner_.get(); }
  // Any thread.
  bool HasActiveRunner() const { return has_current_runner_.load(std::memory_order_acquire); }

  std::string ConsumePendingAction();
  std::string GetNextActionOverride() const;
  // AfterExit, Shutdown and delete the current runner; no other is started.
  // The chain state is cleared and the robot interface drops the staged
  // commands.
  void ReleaseCurrentRunner();
  // Process stop: Shutdown and delete the current runner (no AfterExit),
  // with the same clean-up as ReleaseCurrentRunner.
  void Shutdown();

  // Parses the runner file, builds the selected class, Configure, Init; null
  // with an error line when the file does not parse, no class fits, or the
  // runner throws while it is built (std::bad_alloc included).
  std::unique_ptr<RunnerBase> CreateRunner(const std::string& runner_name, const std::string& cfg_path) const;
  std::unique_ptr<RunnerBase> CreateStopRunner();

  // A runner file path from the action table, as the loader will be asked for
  // it: relative paths joined to the configuration directory, and a missing
  // ".yaml" replaced by an existing ".enc" sibling.
  std::string ResolveRunnerPath(const std::string& cfg_path) const;

  const std::string& current_action() const { return current_action_; }
  const std::string& pending_action() const { return pending_action_; }
  const std::string& chain_target() const { return chain_target_; }
  size_t preloaded_count() const { return preloaded_runners_.size(); }
  bool IsPreloaded(const std::string& action) const { return preloaded_runners_.count(action) > 0; }

 private:
  using ActionMap = std::map<std::string, std::vector<ActionSlotConfig>>;

  // What one step of the pre-action chain does with a target.
  enum class StepKind {
    kStop,
    kNotFound,
    kNoRunners,
    kReachedChainTarget,
    kAlreadyInPreAction,
    kChain,
    kEnter
  };
  struct Step {
    StepKind kind;
    const ActionSlotConfig* slot = nullptr;
  };
  Step DecideStep(const std::string& target, const std::string& chain_target) const;
  // Follows the pre-action chain of `action` as TransitionTo would, without
  // changing anything; the step that ends it (kStop, kReachedChainTarget,
  // kAlreadyInPreAction or kEnter) with its target, or false with the reason
  // logged.
  bool WalkChain(const std::string& action, Step& last, std::string& entry) const;
  const std::vector<ActionSlotConfig>* FindAction(const std::string& action) const;

  // The chain target that `request` may still use: chain_target_ for the
  // chain's own next step, empty for any other request.
  const std::string& ChainTargetFor(const std::string& request) const;

  void SetCurrentRunner(std::unique_ptr<RunnerBase> runner);
  void DestroyCurrentRunner();
  bool FailTransition();
  void ClearChain();
  void LeaveWithoutRunner();

  RunnerClassTable runner_classes_;
  ActionMap resident_actions_;
  ActionMap transition_actions_;
  std::string config_dir_;
  HalInterface* hal_ = nullptr;
  std::unique_ptr<RunnerBase> current_runner_;
  std::atomic<bool> has_current_runner_{false};
  std::string current_action_;
  std::string pending_action_;
  std::string chain_target_;
  std::map<std::string, std::unique_ptr<RunnerBase>> preloaded_runners_;
  mutable std::mutex creation_mutex_;  // held for one whole creation
};

}  // namespace vopa_core
