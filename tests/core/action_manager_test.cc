/*
 * Drives ActionManager with action tables, runner files on disk and fake runner classes, and
 * checks which runner ends up current, what is logged and in what order runners are built and torn
 * down. Tests fill setting_ and write the files before InitManager, so that preloading sees them.
 * TransitionTo ends the old runner, follows pre-actions, and takes a preloaded runner or builds
 * one on demand. A target put off by a pre-action waits until ConsumePendingAction hands it out
 * and the test requests it again. RunnerWorld records the runners' life as name:step events.
 */
#include "core/action_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/core/fake_runner.h"
#include "tests/support/fake_hal.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::FakeHal;
using testing::LogCapture;
using testing::RunnerWorld;
using testing::TempDir;

void AddAction(std::map<std::string, std::vector<ActionSlotConfig>>& map, const std::string& action,
               const std::string& runner_name, const std::string& cfg_path, const std::string& pre = "",
               const std::string& next = "") {
  ActionSlotConfig slot;
  slot.runners.push_back({runner_name, cfg_path});
  slot.pre_action = pre;
  slot.next_action = next;
  map[action] = {slot};
}

// Members are built in declaration order and destroyed in reverse. manager_ stands last because
// its constructor takes the class table from world_, and because a runner it still owns at the end
// reports its destruction to world_; hal_, whose address Init receives, outlives it as well. log_
// stands first, so its capture covers the whole life of the others.
class ActionManagerTest : public ::testing::Test {
 protected:
  ActionManagerTest() : manager_(world_.MakeTable()) {}

  // One fake runner file per action, named after the action.
  void AddRunnerAction(const std::string& action, const std::string& pre = "", const std::string& next = "",
                       bool transition = false) {
    // The file's model type Walk selects the class, and the action name is also written as the
    // runner's own name; that is why CurrentName and the recorded events can be compared with
    // plain action names.
    WriteRunnerFile(dir_, "rl/" + action + ".yaml", "Walk", action);
    AddAction(transition ? setting_.transition_actions : setting_.resident_actions, action,
              action + "_runner", "rl/" + action + ".yaml", pre, next);
  }

  void InitManager() { ASSERT_TRUE(manager_.Init(setting_, dir_.Path(), &hal_)); }

  std::string CurrentName() const {
    RunnerBase* r = manager_.GetCurrentRunner();
    return r ? r->Name() : std::string("<none>");
  }

  LogCapture log_;
  TempDir dir_{"vopa_runtime"};
  RunnerWorld world_;
  FakeHal hal_;
  ActionSetting setting_;
  ActionManager manager_;
};

TEST(RunnerClassTableTest, FirstMatchingRowWinsByModelTypeOrNameFragment) {
  const RunnerClassTable table = DefaultRunnerClassTable();
  struct Case {
    std::string runner_name;
    std::string model_type;
    const char* expected;  // null: no class
  };
  // Row order decides when several tests match. With model type Walk, terrain_test, my_quad_stand
  // and stand_up_walk do not reach the walk row, as the terrain, quad-stand and stand-up rows come
  // earlier and match by name. walk_wbc with Wbc falls to the walk row, since that precedes the
  // wbc row. Moving a row changes these results.
  const std::vector<Case> cases = {
      {"walk_wbc", "Wbc", kWalkRunRunnerClass},  // name test of the walk row precedes the wbc model test
      {"terrain_test", "Walk", kBlindTerrainRunnerClass},
      {"anything", "Terrain", kBlindTerrainRunnerClass},
      {"anything", "QuadStand", kQuadStandRunnerClass},
      {"my_quad_stand", "Walk", kQuadStandRunnerClass},
      {"stand_up_walk", "Walk", kStandUpRunnerClass},
      {"anything", "StandUp", kStandUpRunnerClass},
      {"anything", "Walk", kWalkRunRunnerClass},
      {"anything", "Wbc", kWbcRunnerClass},
      {"wbc_only", "Other", kWbcRunnerClass},
      {"Walker", "walk", nullptr},  // both tests are case-sensitive
      {"", "", nullptr},
  };
  for (const Case& c : cases) {
    // The call takes the model type first, the reverse of the order in Case; both are strings, so
    // a swap would compile.
    const RunnerClass* row = SelectRunnerClass(table, c.model_type, c.runner_name);
    if (c.expected == nullptr) {
      EXPECT_EQ(row, nullptr) << c.runner_name << "/" << c.model_type;
    } else {
      ASSERT_NE(row, nullptr) << c.runner_name << "/" << c.model_type;
      EXPECT_EQ(row->key, c.expected) << c.runner_name << "/" << c.model_type;
    }
  }
  RunnerClassTable copy = table;
  EXPECT_TRUE(SetRunnerFactory(copy, kWbcRunnerClass, [] { return std::unique_ptr<RunnerBase>(); }));
  EXPECT_FALSE(SetRunnerFactory(copy, "NoSuchRunner", nullptr));
}

TEST_F(ActionManagerTest, CreateRunnerBuildsTheSelectedClassFromTheParsedFile) {
  // The runner name contains walk, so the walk row wins over the file's model type Wbc. The name
  // the runner then reports, selected, comes from the file and not from the argument.
  WriteRunnerFile(dir_, "walk_wbc.yaml", "Wbc", "selected");
  std::unique_ptr<RunnerBase> runner = manager_.CreateRunner("walk_wbc", dir_.Join("walk_wbc.yaml"));
  ASSERT_NE(runner, nullptr);
  EXPECT_EQ(runner->Name(), "selected");
  EXPECT_EQ(world_.Events(),
            (std::vector<std::string>{"construct:WalkRunRunner", "selected:Configure", "selected:Init"}));
  EXPECT_TRUE(log_.Has("[ActionManager] Creating runner: walk_wbc from " + dir_.Join("walk_wbc.yaml")));
  EXPECT_TRUE(log_.Has("[ActionManager] Runner created: selected"));
}

TEST_F(ActionManagerTest, CreateRunnerFailuresGiveNoRunnerAndAnErrorLine) {
  WriteRunnerFile(dir_, "odd.yaml", "Odd", "odd");
  EXPECT_EQ(manager_.CreateRunner("plain", dir_.Join("odd.yaml")), nullptr);
  EXPECT_TRUE(log_.Has("[ActionManager] Unknown model type: Odd", spdlog::level::err));

  const std::string missing = dir_.Join("missing.yaml");
  EXPECT_EQ(manager_.CreateRunner("walk", missing), nullptr);
  EXPECT_TRUE(log_.Has("[ActionManager] Failed to parse config " + missing +
                           ": Cannot open config file: " + missing + " (No such file or directory)",
                       spdlog::level::err));

  // A class whose implementation is not linked in selects but cannot build.
  ActionManager bare;
  WriteRunnerFile(dir_, "w.yaml", "Walk", "w");
  EXPECT_EQ(bare.CreateRunner("walk", dir_.Join("w.yaml")), nullptr);
  EXPECT_TRUE(log_.HasContaining("WalkRunRunner is not available"));
  EXPECT_EQ(world_.Count("construct:WalkRunRunner"), 0u);
}

// Whatever a runner throws while it is built (memory it cannot get included)
// is a runner that cannot be created, not the end of start-up or of the loop.
TEST_F(ActionManagerTest, ExceptionsWhileBuildingARunnerGiveNoRunnerAndAnErrorLine) {
  struct Case {
    const char* label;
    std::function<std::unique_ptr<RunnerBase>()> create;
    std::string line;
  };
  // Makes a factory that throws a copy of the given value. The return type must be spelled out,
  // since the body has no return statement and would otherwise give void.
  const auto throwing = [](auto exception) {
    return [exception]() -> std::unique_ptr<RunnerBase> { throw exception; };
  };
  // A null create means that the factory from world_ is kept, so the failure comes later, from
  // Configure on a runner that already exists. The other two replace the factory and fail before a
  // runner exists, which is why the destroy count differs.
  const std::vector<Case> cases = {
      {"runtime_error from Configure", nullptr,
       "[ActionManager] Runner class WalkRunRunner could not be created: configure failed for bad"},
      {"bad_alloc from construction", throwing(std::bad_alloc()),
       "[ActionManager] Runner class WalkRunRunner could not be created: std::bad_alloc"},
      {"not a standard exception", throwing(42),
       "[ActionManager] Runner class WalkRunRunner could not be created: unknown exception"},
  };
  WriteRunnerFile(dir_, "bad.yaml", "Walk", "bad", 0, "", /*throw_in_configure=*/true);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    world_.Clear();
    RunnerClassTable table = world_.MakeTable();
    if (c.create) {
      ASSERT_TRUE(SetRunnerFactory(table, kWalkRunRunnerClass, c.create));
    }
    ActionManager manager(table);
    std::unique_ptr<RunnerBase> runner;
    EXPECT_NO_THROW(runner = manager.CreateRunner("walk", dir_.Join("bad.yaml")));
    EXPECT_EQ(runner, nullptr);
    EXPECT_TRUE(log_.Has(c.line, spdlog::level::err));
    EXPECT_EQ(world_.Count("bad:destroy"), c.create ? 0u : 1u);  // the half-made runner is destroyed
  }
}

TEST_F(ActionManagerTest, InitPreloadsFirstRunnerOfEveryActionAndLogsEachStep) {
  AddRunnerAction("walk_run");
  AddAction(setting_.resident_actions, "broken", "walk", "rl/missing.yaml");
  setting_.resident_actions["empty"] = {};                        // no slot: skipped silently
  setting_.resident_actions["no_runner"] = {ActionSlotConfig{}};  // no runner: skipped silently
  WriteRunnerFile(dir_, "rl/walk_run_t.yaml", "Walk", "walk_run_from_transition");
  AddAction(setting_.transition_actions, "walk_run", "walk", "rl/walk_run_t.yaml");  // same name as resident
  InitManager();

  EXPECT_TRUE(
      log_.Has("[ActionManager] Preloading 4 resident + 1 transition actions...", spdlog::level::info));
  EXPECT_TRUE(log_.HasContaining("[ActionManager] Preloaded 'walk_run' (runner=walk_run) in "));
  EXPECT_TRUE(
      log_.HasContaining("[ActionManager] Preloaded 'walk_run' (runner=walk_run_from_transition) in "));
  EXPECT_TRUE(log_.Has("[ActionManager] Failed to preload 'broken'", spdlog::level::err));
  // Five entries give one preloaded runner: broken fails, empty and no_runner are skipped, and the
  // two walk_run entries share one place under their name, where the transition runner, loaded
  // later, takes over from the resident one.
  EXPECT_TRUE(log_.Has("[ActionManager] Initialized with 4 resident, 1 transition actions, 1 preloaded"));
  EXPECT_EQ(log_.CountContaining("empty"), 0u);
  EXPECT_EQ(log_.CountContaining("no_runner"), 0u);

  // The resident runner was replaced without AfterExit or Shutdown.
  EXPECT_EQ(world_.Count("walk_run:destroy"), 1u);
  EXPECT_EQ(world_.Count("walk_run:Shutdown"), 0u);
  EXPECT_EQ(world_.Count("walk_run:AfterExit"), 0u);
  ASSERT_TRUE(manager_.TransitionTo("walk_run"));
  EXPECT_EQ(CurrentName(), "walk_run_from_transition");
  EXPECT_TRUE(manager_.HasActiveRunner());
}

TEST_F(ActionManagerTest, PreloadedRunnerServesOnlyTheFirstActivation) {
  AddRunnerAction("walk_run");
  InitManager();
  ASSERT_TRUE(manager_.TransitionTo("walk_run"));
  EXPECT_TRUE(log_.Has("[ActionManager] Transitioning to: walk_run (from: )"));
  EXPECT_TRUE(log_.Has("[ActionManager] Using preloaded runner: walk_run"));
  EXPECT_EQ(manager_.current_action(), "walk_run");
  EXPECT_TRUE(manager_.HasActiveRunner());
  EXPECT_EQ(world_.Count("construct:WalkRunRunner"), 1u);

  world_.Clear();
  // Asking for the current action again is not a no-op: the runner is torn down and a new one is
  // built from the file. The preloaded one was handed over by the first transition, hence the
  // warning.
  ASSERT_TRUE(manager_.TransitionTo("walk_run"));
  EXPECT_TRUE(log_.Has("[ActionManager] Transitioning to: walk_run (from: walk_run)"));
  EXPECT_TRUE(log_.Has("[ActionManager] Shutting down runner: walk_run"));
  EXPECT_TRUE(
      log_.Has("[ActionManager] Action 'walk_run' not preloaded, creating on-demand", spdlog::level::warn));
  // Old runner: AfterExit, Shutdown, destroyed before the fresh one is built.
  EXPECT_EQ(world_.Events(),
            (std::vector<std::string>{"walk_run:AfterExit", "walk_run:Shutdown", "walk_run:destroy",
                                      "construct:WalkRunRunner", "walk_run:Configure", "walk_run:Init"}));
}

TEST_F(ActionManagerTest, StopAndDampingAlwaysGiveTheDampingStop) {
  AddRunnerAction("stop");  // a table entry of that name is pre-loaded but never used
  AddRunnerAction("walk_run");
  InitManager();
  for (const std::string action : {"stop", "damping"}) {
    ASSERT_TRUE(manager_.TransitionTo(action));
    EXPECT_EQ(CurrentName(), "damping_stop");
    EXPECT_EQ(manager_.current_action(), action);
  }
  EXPECT_TRUE(manager_.IsPreloaded("stop"));
  EXPECT_EQ(log_.Count("[ActionManager] Creating damping stop runner"), 2u);
  EXPECT_EQ(world_.Count("stop:PreRunOnce"), 0u);
}

TEST_F(ActionManagerTest, UnknownOrEmptyActionFailsWithTheOldRunnerGone) {
  AddRunnerAction("walk_run");
  setting_.resident_actions["hollow"] = {ActionSlotConfig{}};
  InitManager();
  struct Case {
    std::string action;
    std::string error;
  };
  for (const Case& c :
       std::vector<Case>{{"nope", "[ActionManager] Action 'nope' not found in action_setting"},
                         {"hollow", "[ActionManager] Action 'hollow' has no runners"}}) {
    // Each round needs a live runner first, since the failed transition of the round before has
    // removed it.
    ASSERT_TRUE(manager_.TransitionTo("stop"));
    EXPECT_FALSE(manager_.CanTransitionTo(c.action));  // judged without touching the runner
    EXPECT_EQ(CurrentName(), "damping_stop");
    EXPECT_FALSE(manager_.TransitionTo(c.action));
    EXPECT_TRUE(log_.Has(c.error, spdlog::level::err));
    EXPECT_EQ(manager_.GetCurrentRunner(), nullptr);
    EXPECT_FALSE(manager_.HasActiveRunner());
    // current_action keeps the last action that was entered, although its runner is gone. A failed
    // on-demand creation, tested further down, clears it instead.
    EXPECT_EQ(manager_.current_action(), "stop");
  }
}

TEST_F(ActionManagerTest, ControlCharactersInActionNamesAreEscapedInLogs) {
  InitManager();
  // The name holds a line break and an escape byte. They must appear as visible text, as a raw
  // line break would split the entry and make its second half look like a log line of its own.
  EXPECT_FALSE(manager_.TransitionTo("evil\n[Core] fake line\x1b"));
  EXPECT_TRUE(log_.Has("[ActionManager] Action 'evil\\n[Core] fake line\\x1b' not found in action_setting"));
  for (const auto& line : log_.Lines()) EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
}

TEST_F(ActionManagerTest, PreActionChainEntersPreActionThenItsTarget) {
  AddRunnerAction("a", "b");
  AddRunnerAction("b");
  AddRunnerAction("x");
  InitManager();
  ASSERT_TRUE(manager_.TransitionTo("x"));

  ASSERT_TRUE(manager_.TransitionTo("a"));
  EXPECT_TRUE(log_.Has("[ActionManager] Action 'a' has pre_action: b, chaining..."));
  EXPECT_TRUE(log_.Has("[ActionManager] Transitioning to: b (from: x)"));
  EXPECT_EQ(CurrentName(), "b");
  EXPECT_EQ(manager_.current_action(), "b");
  EXPECT_EQ(manager_.chain_target(), "a");
  // Handing out the pending action clears it, so the second call returns an empty string. The
  // chain target stays set, and the next request for a uses it to recognise that b has been run
  // and not to chain again.
  EXPECT_EQ(manager_.ConsumePendingAction(), "a");
  EXPECT_EQ(manager_.ConsumePendingAction(), "");

  ASSERT_TRUE(manager_.TransitionTo("a"));
  EXPECT_TRUE(log_.Has("[ActionManager] Reached chain target 'a', clearing chain state"));
  EXPECT_EQ(CurrentName(), "a");
  EXPECT_EQ(manager_.chain_target(), "");
  EXPECT_EQ(world_.Count("b:PreRunOnce"), 0u);  // activation is the loop's business
}

TEST_F(ActionManagerTest, PreActionIsSkippedWhenComingFromIt) {
  AddRunnerAction("a", "b");
  AddRunnerAction("b");
  InitManager();
  // b is entered by its own request here, so no chain exists; being in b is enough to let a start
  // at once with nothing left pending.
  ASSERT_TRUE(manager_.TransitionTo("b"));
  ASSERT_TRUE(manager_.TransitionTo("a"));
  EXPECT_TRUE(log_.Has("[ActionManager] Already in pre_action 'b', skipping and going directly to 'a'"));
  EXPECT_EQ(CurrentName(), "a");
  EXPECT_EQ(manager_.ConsumePendingAction(), "");
}

TEST_F(ActionManagerTest, SelfPreActionChainsOnceThenStarts) {
  AddRunnerAction("a", "a");
  InitManager();
  // a names itself as pre-action. The first pass finds no current action and chains to a; the
  // nested pass finds a as the chain target and starts it. One TransitionTo call therefore ends in
  // a with nothing pending.
  ASSERT_TRUE(manager_.TransitionTo("a"));
  EXPECT_EQ(log_.Count("[ActionManager] Action 'a' has pre_action: a, chaining..."), 1u);
  EXPECT_TRUE(log_.Has("[ActionManager] Reached chain target 'a', clearing chain state"));
  EXPECT_EQ(CurrentName(), "a");
  EXPECT_EQ(manager_.pending_action(), "");
}

TEST_F(ActionManagerTest, NestedPreActionsRememberOnlyTheInnermostTarget) {
  AddRunnerAction("a", "b");
  AddRunnerAction("b", "c");
  AddRunnerAction("c");
  InitManager();
  // One call walks from a over b to c. Each step overwrites the stored target, so b is pending at
  // the end and a is forgotten; to get to a, it has to be requested again.
  ASSERT_TRUE(manager_.TransitionTo("a"));
  EXPECT_EQ(CurrentName(), "c");
  EXPECT_EQ(manager_.ConsumePendingAction(), "b");
  ASSERT_TRUE(manager_.TransitionTo("b"));
  EXPECT_EQ(CurrentName(), "b");
  EXPECT_EQ(manager_.ConsumePendingAction(), "");
}

// An interrupted pre-action does not count as done: whatever ends it other
// than its own exit into the chain target (a stop, a release, a switch
// elsewhere; failures are covered below) abandons the chain, and a later
// request for the target runs the pre-action again.
TEST_F(ActionManagerTest, InterruptedPreActionAbandonsTheChain) {
  AddRunnerAction("a", "b");
  AddRunnerAction("b");
  AddRunnerAction("x");
  const std::vector<std::pair<std::string, std::function<void()>>> interruptions = {
      {"stop", [&] { ASSERT_TRUE(manager_.TransitionTo("stop")); }},
      {"release", [&] { manager_.ReleaseCurrentRunner(); }},
      {"switch elsewhere", [&] { ASSERT_TRUE(manager_.TransitionTo("x")); }},
  };
  InitManager();
  for (const auto& [label, interrupt] : interruptions) {
    SCOPED_TRACE(label);
    // Leaves b, in which the round before ended. Without this step the request for a would start a
    // at once instead of running b, and the check for b below would fail.
    ASSERT_TRUE(manager_.TransitionTo("stop"));
    ASSERT_TRUE(manager_.TransitionTo("a"));
    ASSERT_EQ(CurrentName(), "b");
    interrupt();
    EXPECT_EQ(manager_.pending_action(), "");
    EXPECT_EQ(manager_.chain_target(), "");
    EXPECT_EQ(manager_.ConsumePendingAction(), "");

    const std::string kChaining = "[ActionManager] Action 'a' has pre_action: b, chaining...";
    const size_t chained = log_.Count(kChaining);
    ASSERT_TRUE(manager_.TransitionTo("a"));
    EXPECT_EQ(log_.Count(kChaining), chained + 1);
    EXPECT_FALSE(log_.HasContaining("Reached chain target"));
    EXPECT_EQ(CurrentName(), "b");
    EXPECT_EQ(manager_.pending_action(), "a");
  }
}

TEST_F(ActionManagerTest, PreActionCycleEndsWithAnErrorInsteadOfLoopingForever) {
  AddRunnerAction("a", "b");
  AddRunnerAction("b", "a");
  AddRunnerAction("x");
  InitManager();
  ASSERT_TRUE(manager_.TransitionTo("x"));
  // The check finds the cycle a, b, a without touching the current runner x, while the transition
  // below drops x and then fails. The error names the action that was requested: a the first time,
  // b the second.
  EXPECT_FALSE(manager_.CanTransitionTo("a"));
  EXPECT_EQ(CurrentName(), "x");

  EXPECT_FALSE(manager_.TransitionTo("a"));
  EXPECT_TRUE(log_.Has("[ActionManager] Action 'a' is part of a pre_action cycle", spdlog::level::err));
  EXPECT_EQ(manager_.GetCurrentRunner(), nullptr);
  EXPECT_EQ(manager_.pending_action(), "");
  EXPECT_EQ(manager_.chain_target(), "");
  EXPECT_FALSE(manager_.TransitionTo("b"));
  EXPECT_TRUE(log_.Has("[ActionManager] Action 'b' is part of a pre_action cycle", spdlog::level::err));
}

TEST_F(ActionManagerTest, FailedOnDemandCreationLeavesNoActionAndNoChainBehind) {
  // "a" needs "b"; b's runner file is broken, so it is neither pre-loaded nor creatable.
  AddRunnerAction("a", "b");
  AddAction(setting_.resident_actions, "b", "walk", "rl/broken.yaml", "", "after_b");
  AddRunnerAction("x");
  InitManager();
  ASSERT_TRUE(manager_.TransitionTo("x"));

  EXPECT_FALSE(manager_.TransitionTo("a"));
  EXPECT_TRUE(log_.Has("[ActionManager] Failed to create runner: walk", spdlog::level::err));
  EXPECT_EQ(manager_.GetCurrentRunner(), nullptr);
  // b was not entered, so there is no action to report; the pending action and chain target go as
  // well, or a later request for a would be taken as arriving from a finished b.
  EXPECT_EQ(manager_.current_action(), "");
  EXPECT_EQ(manager_.pending_action(), "");
  EXPECT_EQ(manager_.chain_target(), "");
  EXPECT_EQ(manager_.GetNextActionOverride(), "");

  // Once b can be built, asking for a again goes through b first.
  WriteRunnerFile(dir_, "rl/broken.yaml", "Walk", "b_fixed");
  // The file is read at the time of the request, so the file now present is used without another
  // Init. The pre-action is run again and is not taken as done.
  ASSERT_TRUE(manager_.TransitionTo("a"));
  EXPECT_EQ(CurrentName(), "b_fixed");
  EXPECT_EQ(manager_.ConsumePendingAction(), "a");
}

TEST_F(ActionManagerTest, NextActionOverrideComesFromResidentThenTransitionEntry) {
  AddRunnerAction("r", "", "r_next");
  // The resident entry has an empty next action, and the transition entry of the same name
  // supplies one. plain has none in either table, so entering it must clear the override left by
  // both.
  AddRunnerAction("both");
  AddAction(setting_.transition_actions, "both", "both_runner", "rl/both.yaml", "", "from_transition");
  AddRunnerAction("plain");
  InitManager();
  EXPECT_EQ(manager_.GetNextActionOverride(), "");
  ASSERT_TRUE(manager_.TransitionTo("r"));
  EXPECT_TRUE(log_.Has("[ActionManager] Action 'r' has next_action override: r_next"));
  EXPECT_EQ(manager_.GetNextActionOverride(), "r_next");
  ASSERT_TRUE(manager_.TransitionTo("both"));
  EXPECT_EQ(manager_.GetNextActionOverride(), "from_transition");
  ASSERT_TRUE(manager_.TransitionTo("plain"));
  EXPECT_EQ(manager_.GetNextActionOverride(), "");
}

TEST_F(ActionManagerTest, RunnerPathsResolveAgainstConfigDirWithEncSibling) {
  dir_.Write("rl/walk.enc", "x");
  dir_.Write("rl/both.yaml", "x");
  dir_.Write("rl/both.enc", "x");
  InitManager();
  const std::string d = dir_.Path();
  struct Case {
    std::string cfg_path;
    std::string expected;
  };
  // The .enc sibling is used only when the .yaml file is missing, so rl/both.yaml stays. When
  // neither exists the .yaml path is returned. A .yml name gets no such replacement, though
  // walk.enc exists. Absolute paths are not joined to the config directory but still get the
  // sibling, and ./rl/../rl is normalised.
  for (const Case& c : std::vector<Case>{
           {"rl/walk.yaml", d + "/rl/walk.enc"},
           {"rl/none.yaml", d + "/rl/none.yaml"},
           {"rl/both.yaml", d + "/rl/both.yaml"},
           {"./rl/../rl/walk.yaml", d + "/rl/walk.enc"},
           {"/abs/x.yaml", "/abs/x.yaml"},
           {d + "/rl/walk.yaml", d + "/rl/walk.enc"},
           {"rl/walk.yml", d + "/rl/walk.yml"},
       }) {
    EXPECT_EQ(manager_.ResolveRunnerPath(c.cfg_path), c.expected) << c.cfg_path;
  }
}

TEST_F(ActionManagerTest, ReleaseAndShutdownEndTheCurrentRunnerDifferently) {
  AddRunnerAction("a", "b");
  AddRunnerAction("b");
  InitManager();
  ASSERT_TRUE(manager_.TransitionTo("a"));  // in b, a pending
  world_.Clear();
  manager_.ReleaseCurrentRunner();
  EXPECT_TRUE(log_.Has("[ActionManager] Releasing current runner: b"));
  EXPECT_EQ(world_.Events(), (std::vector<std::string>{"b:AfterExit", "b:Shutdown", "b:destroy"}));
  EXPECT_EQ(manager_.current_action(), "");
  EXPECT_EQ(manager_.pending_action(), "");
  EXPECT_EQ(manager_.chain_target(), "");
  EXPECT_FALSE(manager_.HasActiveRunner());
  EXPECT_EQ(hal_.drop_staged_count(), 1);
  manager_.ReleaseCurrentRunner();  // nothing current: nothing happens
  EXPECT_EQ(world_.Events().size(), 3u);
  EXPECT_EQ(hal_.drop_staged_count(), 1);

  ASSERT_TRUE(manager_.TransitionTo("b"));
  world_.Clear();
  manager_.Shutdown();
  // Shutdown skips AfterExit and keeps current_action at b, whereas a release runs AfterExit first
  // and clears the name. Both end with the runner destroyed and one more drop counted on the HAL.
  EXPECT_EQ(world_.Events(), (std::vector<std::string>{"b:Shutdown", "b:destroy"}));
  EXPECT_TRUE(log_.Has("[ActionManager] Shutdown complete"));
  EXPECT_EQ(manager_.current_action(), "b");
  EXPECT_EQ(hal_.drop_staged_count(), 2);
}

TEST_F(ActionManagerTest, HasActiveRunnerIsSafeToAskFromAnotherThread) {
  AddRunnerAction("a");
  InitManager();
  std::atomic<bool> stop{false};
  std::atomic<int> seen_true{0};
  // Asks without pause from a second thread while the main thread creates and destroys runners, so
  // calls can overlap with the moments when the current runner changes. HasActiveRunner is the one
  // manager method this thread calls; the others run on the main thread.
  std::thread asker([&] {
    while (!stop.load()) {
      if (manager_.HasActiveRunner()) seen_true.fetch_add(1);
    }
  });
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(manager_.TransitionTo(i % 2 ? "a" : "stop"));
    manager_.ReleaseCurrentRunner();
  }
  ASSERT_TRUE(manager_.TransitionTo("stop"));
  stop.store(true);
  asker.join();
  EXPECT_TRUE(manager_.HasActiveRunner());
}

}  // namespace
}  // namespace vopa_core
