#include "core/action_manager.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

#include "config/config_parser.h"
#include "config/runner_config.h"
#include "core/damping_stop_runner.h"
#include "core/exception_text.h"
#include "core/log_escape.h"

namespace vopa_core {

namespace {

// These two names are tested before the tables are searched, so a table entry with either name is
// never entered through its own runner.
bool IsStopAction(const std::string& action) { return action == "stop" || action == "damping"; }

// Runner file paths come from the action table, not from a request: log them
// whole (up to PATH_MAX) rather than at the cap for outside names.
constexpr size_t kMaxLoggedPathBytes = 4096;

// Any file type counts, a dangling symbolic link included.
bool PathExists(const std::filesystem::path& path) {
  // The error_code overload reports failures without throwing; a path whose status cannot be read
  // counts as absent.
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(status);
}

}  // namespace

ActionManager::ActionManager(RunnerClassTable runner_classes) : runner_classes_(std::move(runner_classes)) {}

bool ActionManager::Init(const ActionSetting& setting, const std::string& config_dir, HalInterface* hal) {
  resident_actions_ = setting.resident_actions;
  transition_actions_ = setting.transition_actions;
  config_dir_ = config_dir;
  // Not owned. It must be set before the loop below, because CreateRunner hands it to the Init of
  // each runner it builds.
  hal_ = hal;
  spdlog::info("[ActionManager] Preloading {} resident + {} transition actions...", resident_actions_.size(),
               transition_actions_.size());

  for (const ActionMap* map : {&resident_actions_, &transition_actions_}) {
    for (const auto& [action, slots] : *map) {
      // Only the first runner of the first slot is built, the same one TransitionTo would create
      // on demand. An action without one is skipped here and reported once it is requested.
      if (slots.empty() || slots.front().runners.empty()) continue;
      const ActionRunnerEntry& entry = slots.front().runners.front();
      const std::string path = ResolveRunnerPath(entry.cfg_path);
      const auto start = std::chrono::steady_clock::now();
      std::unique_ptr<RunnerBase> runner = CreateRunner(entry.name, path);
      const auto end = std::chrono::steady_clock::now();
      // A failed preload does not stop start-up: the action stays in its table, and TransitionTo
      // tries to build the runner again when it is asked for.
      if (!runner) {
        spdlog::error("[ActionManager] Failed to preload '{}'", EscapeForLog(action));
        continue;
      }
      const double ms = std::chrono::duration<double, std::milli>(end - start).count();
      spdlog::info("[ActionManager] Preloaded '{}' (runner={}) in {:.1f}ms", EscapeForLog(action),
                   runner->Name(), ms);
      // A transition action named like a resident one replaces its runner.
      preloaded_runners_[action] = std::move(runner);
    }
  }

  spdlog::info("[ActionManager] Initialized with {} resident, {} transition actions, {} preloaded",
               resident_actions_.size(), transition_actions_.size(), preloaded_runners_.size());
  return true;
}

// With config_dir_ "/cfg", the entry "walk/../run.yaml" resolves to "/cfg/run.yaml". If that is
// absent and "/cfg/run.enc" exists, the second path is returned. If neither exists, the ".yaml"
// path comes back, so the later parse error names the file the table asked for.
std::string ActionManager::ResolveRunnerPath(const std::string& cfg_path) const {
  namespace fs = std::filesystem;
  fs::path path(cfg_path);
  std::string resolved =
      path.has_root_directory() ? cfg_path : (fs::path(config_dir_) / path).lexically_normal().string();
  static constexpr std::string_view kYaml = ".yaml";
  // The length test must precede compare: for a path shorter than five characters the unsigned
  // subtraction would wrap around.
  if (!PathExists(resolved) && resolved.size() > kYaml.size() &&
      resolved.compare(resolved.size() - kYaml.size(), kYaml.size(), kYaml) == 0) {
    std::string candidate = resolved.substr(0, resolved.size() - kYaml.size()) + ".enc";
    if (PathExists(candidate)) return candidate;
  }
  return resolved;
}

std::unique_ptr<RunnerBase> ActionManager::CreateRunner(const std::string& runner_name,
                                                        const std::string& cfg_path) const {
  std::lock_guard<std::mutex> one_at_a_time(creation_mutex_);
  spdlog::info("[ActionManager] Creating runner: {} from {}", EscapeForLog(runner_name),
               EscapeForLog(cfg_path, kMaxLoggedPathBytes));
  RunnerConfig config;
  try {
    config = ConfigParser::ParseRunnerConfig(cfg_path);
  } catch (const std::exception& e) {
    spdlog::error("[ActionManager] Failed to parse config {}: {}",
                  EscapeForLog(cfg_path, kMaxLoggedPathBytes), e.what());
    return nullptr;
  }

  const RunnerClass* runner_class = SelectRunnerClass(runner_classes_, config.model_type, runner_name);
  if (runner_class == nullptr) {
    spdlog::error("[ActionManager] Unknown model type: {}", EscapeForLog(config.model_type));
    return nullptr;
  }
  if (!runner_class->create) {
    spdlog::error("[ActionManager] Runner class {} is not available in this build", runner_class->key);
    return nullptr;
  }

  // A runner that throws while it is built (a file it loads, memory it sizes)
  // is a runner that cannot be created: the caller goes on without it, as for
  // a file that does not parse, instead of ending start-up or the control
  // loop. The half-made runner is destroyed here.
  try {
    std::unique_ptr<RunnerBase> runner = runner_class->create();
    if (!runner) {
      spdlog::error("[ActionManager] Runner class {} could not be constructed", runner_class->key);
      return nullptr;
    }
    runner->Configure(config);
    runner->Init(hal_);
    spdlog::info("[ActionManager] Runner created: {}", runner->Name());
    return runner;
  } catch (...) {
    spdlog::error("[ActionManager] Runner class {} could not be created: {}", runner_class->key,
                  CurrentExceptionText());
  }
  return nullptr;
}

// Reads no runner file and no table entry, so a stop does not depend on the configuration being
// usable.
std::unique_ptr<RunnerBase> ActionManager::CreateStopRunner() {
  spdlog::info("[ActionManager] Creating damping stop runner");
  auto runner = std::make_unique<DampingStopRunner>();
  runner->Init(hal_);
  return runner;
}

// Resident actions win when both tables hold the name. The pointer refers into the table and stays
// valid until Init replaces the tables.
const std::vector<ActionSlotConfig>* ActionManager::FindAction(const std::string& action) const {
  auto it = resident_actions_.find(action);
  if (it != resident_actions_.end()) return &it->second;
  it = transition_actions_.find(action);
  if (it != transition_actions_.end()) return &it->second;
  return nullptr;
}

// The order of the tests is the rule set: stop names first, then a missing or empty entry, then
// the chain. The slot is null for kStop and kNotFound, so callers must look at the kind before
// using it.
ActionManager::Step ActionManager::DecideStep(const std::string& target,
                                              const std::string& chain_target) const {
  if (IsStopAction(target)) return {StepKind::kStop};
  const std::vector<ActionSlotConfig>* slots = FindAction(target);
  if (slots == nullptr || slots->empty()) return {StepKind::kNotFound};
  const ActionSlotConfig& slot = slots->front();
  if (slot.runners.empty()) return {StepKind::kNoRunners, &slot};
  // This comes before the pre-action tests. Otherwise an action whose pre-action has already run
  // could be sent back to it instead of being entered.
  if (target == chain_target) return {StepKind::kReachedChainTarget, &slot};
  // TransitionTo has already ended the old runner by now, but current_action_ still names its
  // action, which is what makes this comparison work.
  if (!slot.pre_action.empty() && slot.pre_action == current_action_)
    return {StepKind::kAlreadyInPreAction, &slot};
  if (!slot.pre_action.empty()) return {StepKind::kChain, &slot};
  return {StepKind::kEnter, &slot};
}

// The chain's own next step is the loop entering the chain target after the
// pre-action ended, which it asks for through ConsumePendingAction: the target
// is then still remembered while nothing is pending any more. Any other
// request (a queued switch or handoff while the pre-action still runs, a
// switch elsewhere) abandons the chain, so that its target neither skips a
// pre-action that never finished nor takes over another action's successor.
const std::string& ActionManager::ChainTargetFor(const std::string& request) const {
  static const std::string kNoChain;
  return pending_action_.empty() && request == chain_target_ ? chain_target_ : kNoChain;
}

bool ActionManager::WalkChain(const std::string& action, Step& last, std::string& entry) const {
  std::string target = action;
  std::string chain_target = ChainTargetFor(action);
  std::vector<std::string> chained_from;
  for (;;) {
    const Step step = DecideStep(target, chain_target);
    switch (step.kind) {
      case StepKind::kNotFound:
        spdlog::error("[ActionManager] Action '{}' not found in action_setting", EscapeForLog(target));
        return false;
      case StepKind::kNoRunners:
        spdlog::error("[ActionManager] Action '{}' has no runners", EscapeForLog(target));
        return false;
      case StepKind::kChain:
        if (std::find(chained_from.begin(), chained_from.end(), target) != chained_from.end()) {
          spdlog::error("[ActionManager] Action '{}' is part of a pre_action cycle", EscapeForLog(target));
          return false;
        }
        chained_from.push_back(target);
        chain_target = target;
        target = step.slot->pre_action;
        continue;
      default:
        last = step;
        entry = target;
        return true;
    }
  }
}

bool ActionManager::CanTransitionTo(const std::string& action) const {
  TransitionPlan plan;
  return PlanTransition(action, plan);
}

bool ActionManager::PlanTransition(const std::string& action, TransitionPlan& plan) const {
  Step last{StepKind::kStop};
  plan = TransitionPlan{};
  if (!WalkChain(action, last, plan.entry_action)) return false;
  if (last.kind != StepKind::kStop && preloaded_runners_.count(plan.entry_action) == 0) {
    plan.needs_creation = true;
    plan.runner = last.slot->runners.front();
  }
  return true;
}

std::unique_ptr<RunnerBase> ActionManager::PrepareRunner(const TransitionPlan& plan) const {
  spdlog::warn("[ActionManager] Action '{}' not preloaded, creating on-demand",
               EscapeForLog(plan.entry_action));
  std::unique_ptr<RunnerBase> runner =
      CreateRunner(plan.runner.name, ResolveRunnerPath(plan.runner.cfg_path));
  if (!runner) spdlog::error("[ActionManager] Failed to create runner: {}", EscapeForLog(plan.runner.name));
  return runner;
}

bool ActionManager::TransitionTo(const std::string& action, PreparedRunner prepared) {
  std::string target = action;
  if (ChainTargetFor(action).empty()) ClearChain();
  // Targets whose pre-action this call has already followed: meeting one of
  // them again means the pre-actions form a cycle that would never end.
  std::vector<std::string> chained_from;
  for (;;) {
    spdlog::info("[ActionManager] Transitioning to: {} (from: {})", EscapeForLog(target),
                 EscapeForLog(current_action_));
    if (current_runner_) {
      spdlog::info("[ActionManager] Shutting down runner: {}", current_runner_->Name());
      current_runner_->AfterExit();
      current_runner_->Shutdown();
      DestroyCurrentRunner();
    }

    const Step step = DecideStep(target, chain_target_);
    switch (step.kind) {
      case StepKind::kStop:
        SetCurrentRunner(CreateStopRunner());
        current_action_ = target;
        ClearChain();
        return true;
      case StepKind::kNotFound:
        spdlog::error("[ActionManager] Action '{}' not found in action_setting", EscapeForLog(target));
        return FailTransition();
      case StepKind::kNoRunners:
        spdlog::error("[ActionManager] Action '{}' has no runners", EscapeForLog(target));
        return FailTransition();
      case StepKind::kReachedChainTarget:
        spdlog::info("[ActionManager] Reached chain target '{}', clearing chain state", EscapeForLog(target));
        ClearChain();
        break;
      case StepKind::kAlreadyInPreAction:
        spdlog::info("[ActionManager] Already in pre_action '{}', skipping and going directly to '{}'",
                     EscapeForLog(step.slot->pre_action), EscapeForLog(target));
        break;
      case StepKind::kChain:
        if (std::find(chained_from.begin(), chained_from.end(), target) != chained_from.end()) {
          spdlog::error("[ActionManager] Action '{}' is part of a pre_action cycle", EscapeForLog(target));
          return FailTransition();
        }
        chained_from.push_back(target);
        spdlog::info("[ActionManager] Action '{}' has pre_action: {}, chaining...", EscapeForLog(target),
                     EscapeForLog(step.slot->pre_action));
        pending_action_ = target;
        chain_target_ = target;
        target = step.slot->pre_action;
        continue;
      case StepKind::kEnter:
        break;
    }

    const ActionSlotConfig& slot = *step.slot;
    if (!slot.next_action.empty()) {
      spdlog::info("[ActionManager] Action '{}' has next_action override: {}", EscapeForLog(target),
                   EscapeForLog(slot.next_action));
    }

    auto preloaded = preloaded_runners_.find(target);
    if (preloaded != preloaded_runners_.end()) {
      std::unique_ptr<RunnerBase> runner = std::move(preloaded->second);
      preloaded_runners_.erase(preloaded);
      const std::string name = runner->Name();
      SetCurrentRunner(std::move(runner));
      current_action_ = target;
      spdlog::info("[ActionManager] Using preloaded runner: {}", name);
      return true;
    }

    const ActionRunnerEntry& entry = slot.runners.front();
    std::unique_ptr<RunnerBase> runner;
    if (prepared.runner && prepared.action == target) {
      runner = std::move(prepared.runner);
      spdlog::info("[ActionManager] Using runner prepared for '{}': {}", EscapeForLog(target),
                   runner->Name());
    } else {
      spdlog::warn("[ActionManager] Action '{}' not preloaded, creating on-demand", EscapeForLog(target));
      runner = CreateRunner(entry.name, ResolveRunnerPath(entry.cfg_path));
    }
    if (!runner) {
      spdlog::error("[ActionManager] Failed to create runner: {}", EscapeForLog(entry.name));
      // No runner is current, so no action is either: a later request must
      // not take this action (or a pre-action of it) as already entered.
      current_action_.clear();
      return FailTransition();
    }
    SetCurrentRunner(std::move(runner));
    current_action_ = target;
    return true;
  }
}

// A failed transition leaves no runner and no chain behind, so a later
// request does not skip a pre-action that never ran.
bool ActionManager::FailTransition() {
  LeaveWithoutRunner();
  return false;
}

void ActionManager::ClearChain() {
  pending_action_.clear();
  chain_target_.clear();
}

// No runner is current and none follows: the chain it belonged to is
// abandoned, and the last batch it staged must not be republished as if a
// runner still stood behind it.
void ActionManager::LeaveWithoutRunner() {
  ClearChain();
  if (hal_ != nullptr) hal_->DropStagedCommands();
}

// The explicit clear is needed because a moved-from string has no specified content. chain_target_
// is kept, so the TransitionTo call that follows recognises the action as the end of its chain.
std::string ActionManager::ConsumePendingAction() {
  std::string pending = std::move(pending_action_);
  pending_action_.clear();
  return pending;
}

std::string ActionManager::GetNextActionOverride() const {
  if (current_action_.empty()) return std::string();
  // Unlike FindAction, the search goes on when the resident entry names no successor, so a
  // transition entry of the same name can still supply one.
  for (const ActionMap* map : {&resident_actions_, &transition_actions_}) {
    auto it = map->find(current_action_);
    if (it != map->end() && !it->second.empty() && !it->second.front().next_action.empty()) {
      return it->second.front().next_action;
    }
  }
  return std::string();
}

void ActionManager::ReleaseCurrentRunner() {
  if (!current_runner_) return;
  spdlog::info("[ActionManager] Releasing current runner: {}", current_runner_->Name());
  current_runner_->AfterExit();
  current_runner_->Shutdown();
  DestroyCurrentRunner();
  current_action_.clear();
  LeaveWithoutRunner();
}

void ActionManager::Shutdown() {
  if (current_runner_) {
    current_runner_->Shutdown();
    DestroyCurrentRunner();
    LeaveWithoutRunner();
  }
  spdlog::info("[ActionManager] Shutdown complete");
}

// All changes to current_runner_ go through this method and DestroyCurrentRunner, which keeps the
// atomic mirror in step with the pointer.
void ActionManager::SetCurrentRunner(std::unique_ptr<RunnerBase> runner) {
  current_runner_ = std::move(runner);
  has_current_runner_.store(current_runner_ != nullptr, std::memory_order_release);
}

void ActionManager::DestroyCurrentRunner() {
  current_runner_.reset();
  has_current_runner_.store(false, std::memory_order_release);
}

}  // namespace vopa_core
