// The control loop while the runner of a queued switch is prepared off the
// control thread: the running runner keeps driving, the hand-over comes at a
// tick boundary, newer requests, pre-actions and the ways a pending switch is
// dropped.
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tests/core/core_test_fixture.h"

namespace vopa_core {
namespace {

using namespace core_test;  // NOLINT(build/namespaces)

// Holds runner creations (on the preparation thread) until the test opens it.
class Gate {
 public:
  void Pass() {
    std::unique_lock<std::mutex> lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, FakeLoopClock::kWait, [this] { return open_; });
  }
  bool WaitForWaiter() {
    std::unique_lock<std::mutex> lock(mutex_);
    return cv_.wait_for(lock, FakeLoopClock::kWait, [this] { return waiting_ > 0; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

class CoreSwitchTest : public CoreTest {
 protected:
  // Starts the loop with `start`, queues a switch to `action` and ticks until
  // the loop has taken it and the runner's creation waits at `gate`, then one
  // tick more.
  void StartWithSwitchHeld(const std::string& start, const std::string& action, std::shared_ptr<Gate>& gate) {
    gate = std::make_shared<Gate>();
    on_create_ = [gate] { gate->Pass(); };
    StartLoop(start);
    ASSERT_TRUE(core_->HandleActionSwitch(action));
    ASSERT_TRUE(clock_->Tick());  // takes the request
    ASSERT_TRUE(gate->WaitForWaiter());
    ASSERT_TRUE(clock_->Tick());
  }
};

// While the runner of a switch is prepared (held here in its creation), the running runner keeps ticking and
// staging commands on schedule, or the wait-mode ticks go on; the hand-over comes at a tick boundary once the
// runner exists, in the order of a switch to a pre-loaded runner.
TEST_F(CoreSwitchTest, RunningRunnerKeepsCommandingWhileTheSwitchRunnerIsPrepared) {
  for (const std::string start : {"walk_run", "wait"}) {
    SCOPED_TRACE(start);
    WriteActions({{"walk_run"}, {"stand_up", 0, "", "", "", "StandUp"}});
    InitCoreWithoutPreloading({"stand_up"});
    auto gate = std::make_shared<Gate>();
    on_create_ = [gate] { gate->Pass(); };
    StartLoop(start);
    world_.Clear();
    hal_.ClearBatches();
    const size_t reads = hal_.joint_reads();
    ASSERT_TRUE(core_->HandleActionSwitch("stand_up"));
    ASSERT_TRUE(clock_->Tick());  // takes the request
    ASSERT_TRUE(gate->WaitForWaiter());
    ASSERT_TRUE(clock_->Tick(49));
    const bool running = start == "walk_run";
    EXPECT_EQ(world_.Count("walk_run:Run"), running ? 50u : 0u);
    EXPECT_EQ(hal_.batch_count(), running ? 50u : 0u);
    EXPECT_GE(hal_.joint_reads(), reads + 50);
    EXPECT_EQ(CurrentName(), running ? "walk_run" : "<none>");
    EXPECT_EQ(clock_->late(), 0u);
    EXPECT_EQ(log_.CountContaining("[ControlLoop] Tick overran"), 0u);
    EXPECT_TRUE(log_.Has("[Core] Preparing the runner of 'stand_up' for the switch to stand_up; " +
                         std::string(running ? "walk_run keeps running" : "the loop waits") + " meanwhile"));

    gate->Open();
    ASSERT_TRUE(TickUntil([this] { return CurrentName() == "stand_up"; }));
    std::vector<std::string> events;
    for (const std::string& e : world_.Events()) {
      if (e != "walk_run:Run") events.push_back(e);
    }
    std::vector<std::string> expected = {"construct:StandUpRunner", "stand_up:Configure", "stand_up:Init"};
    if (running) {
      for (const char* e :
           {"walk_run:AfterExit", "walk_run:AfterExit", "walk_run:Shutdown", "walk_run:destroy"})
        expected.push_back(e);
    }
    expected.push_back("stand_up:PreRunOnce");
    expected.push_back("stand_up:Run");
    EXPECT_EQ(events, expected);
    EXPECT_TRUE(log_.HasContaining("[Core] Runner of 'stand_up' ready after "));
    EndLoop();
    core_.reset();
    on_create_ = nullptr;
    world_.Clear();
  }
}

// A request that comes while the runner of an earlier one is prepared replaces it, as a newer request
// replaces one still queued; a runner already being made for the same action serves it. A runner's own exit
// meanwhile replaces nothing: the switch follows once its runner is ready.
TEST_F(CoreSwitchTest, NewerRequestReplacesTheSwitchBeingPrepared) {
  struct Case {
    std::string label;
    std::string start;
    std::string newer;  // empty: none
    std::string final_runner;
    size_t stand_up_made;  // stand_up runners constructed
    bool stand_up_entered;
  };
  const std::vector<Case> cases = {
      {"pre-loaded action", "walk_run", "wbc", "wbc", 1, false},
      {"action needing its own runner", "walk_run", "blind_terrain", "blind_terrain", 1, false},
      {"the same action", "walk_run", "stand_up", "stand_up", 1, true},
      {"action that cannot be entered", "walk_run", "nope", "walk_run", 1, false},
      {"running runner exits into its successor", "short", "", "stand_up", 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteActions({{"walk_run"},
                  {"wbc", 0, "", "", "", "Wbc"},
                  {"short", 20},
                  {"stand_up", 0, "", "", "", "StandUp"},
                  {"blind_terrain", 0, "", "", "", "Terrain"}});
    InitCoreWithoutPreloading({"stand_up", "blind_terrain"});
    std::shared_ptr<Gate> gate;
    ASSERT_NO_FATAL_FAILURE(StartWithSwitchHeld(c.start, "stand_up", gate));
    if (!c.newer.empty()) {
      ASSERT_TRUE(core_->HandleActionSwitch(c.newer));
    }
    ASSERT_TRUE(clock_->Tick(30));  // "short" exits into the damping stop meanwhile
    EXPECT_EQ(CurrentName(), c.newer == "wbc" ? "wbc" : c.start == "short" ? "damping_stop" : "walk_run");
    gate->Open();
    ASSERT_TRUE(TickUntil([&] {
      return CurrentName() == c.final_runner && (c.stand_up_entered || world_.Count("stand_up:destroy") == 1);
    }));
    ASSERT_TRUE(clock_->Tick(5));
    EXPECT_EQ(CurrentName(), c.final_runner);
    EXPECT_EQ(world_.Count("construct:StandUpRunner"), c.stand_up_made);
    EXPECT_EQ(world_.Count("stand_up:PreRunOnce"), c.stand_up_entered ? 1u : 0u);
    EXPECT_EQ(world_.Count("stand_up:Shutdown"), 0u);
    EndLoop();
    core_.reset();
    on_create_ = nullptr;
    world_.Clear();
  }
  EXPECT_TRUE(log_.Has("[Core] The switch to wbc replaces the pending switch to stand_up"));
  EXPECT_TRUE(log_.Has("[Core] Failed to switch to action: nope", spdlog::level::err));
}

// walk_run needs stand_up first, whose runner is created on demand: the switch enters stand_up once it is
// prepared, with walk_run pending, and walk_run follows stand_up's exit. A switch that fails meanwhile
// leaves the stand-up running and its chain in place.
TEST_F(CoreSwitchTest, PreActionOfASwitchPreparedAheadKeepsItsOrder) {
  WriteActions({{"wbc", 0, "", "", "", "Wbc"},
                {"walk_run", 0, "", "stand_up"},
                {"stand_up", 400, "", "", "", "StandUp"},
                {"broken", 0, "", "", "", "Walk", false, true}});
  InitCoreWithoutPreloading({"stand_up"});
  StartLoop("wbc");
  ASSERT_TRUE(core_->HandleActionSwitch("walk_run"));
  ASSERT_TRUE(TickUntil([this] { return CurrentName() == "stand_up"; }));
  EXPECT_EQ(core_->action_manager()->pending_action(), "walk_run");
  ASSERT_TRUE(core_->HandleActionSwitch("broken"));
  ASSERT_TRUE(TickUntil([this] { return log_.Has("[Core] Failed to switch to action: broken"); }));
  EXPECT_EQ(CurrentName(), "stand_up");
  EXPECT_EQ(core_->action_manager()->pending_action(), "walk_run");
  ASSERT_TRUE(TickUntil([this] { return CurrentName() == "walk_run"; }));
  EXPECT_EQ(world_.Only("PreRunOnce"),
            (std::vector<std::string>{"wbc:PreRunOnce", "stand_up:PreRunOnce", "walk_run:PreRunOnce"}));
  EXPECT_EQ(world_.Count("stand_up:Run"), 400u);
  EXPECT_TRUE(
      log_.Has("[Core] Runner stand_up exit triggered, transitioning to: walk_run (from action chain)"));
  EXPECT_TRUE(log_.Has("[ActionManager] Reached chain target 'walk_run', clearing chain state"));
}

// A stop, a takeover or a handoff while the runner of a switch is prepared (held here in its creation) drops
// the switch: the loop ends or goes on at once, without waiting for the creation, and the runner made
// meanwhile is destroyed without ever being entered.
TEST_F(CoreSwitchTest, StopTakeoverOrHandoffWhileASwitchIsPreparedDropsIt) {
  struct Case {
    std::string label;
    std::string start;
    std::function<void()> interrupt;
    bool loop_ends;
    std::string runner_after;
  };
  const std::vector<Case> cases = {
      {"deferred shutdown", "walk_run", [this] { core_->SetTakeoverPending(); }, true, "<none>"},
      {"shutdown request", "walk_run", [this] { core_->RequestShutdown(); }, true, "walk_run"},
      {"takeover", "walk_run", [this] { segment_->RequestTakeover(); }, false, "<none>"},
      {"handoff", "wait", [this] { segment_->HandOver("walk_run"); }, false, "walk_run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteActions({{"walk_run"}, {"stand_up", 0, "", "", "", "StandUp"}});
    InitCoreWithoutPreloading({"stand_up"});
    std::shared_ptr<Gate> gate;
    ASSERT_NO_FATAL_FAILURE(StartWithSwitchHeld(c.start, "stand_up", gate));
    c.interrupt();
    if (c.loop_ends) {
      JoinEndingLoop();  // the creation is still held
      EXPECT_TRUE(log_.Has("[Core] Action loop exited"));
    } else {
      ASSERT_TRUE(clock_->Tick(2));
    }
    EXPECT_EQ(CurrentName(), c.runner_after);
    EXPECT_TRUE(log_.Has("[Core] Pending switch to stand_up dropped"));
    gate->Open();
    if (c.loop_ends) {
      core_->Shutdown();
    } else {
      ASSERT_TRUE(TickUntil([this] { return world_.Count("stand_up:destroy") == 1; }));
      ASSERT_TRUE(clock_->Tick(3));
      EXPECT_EQ(CurrentName(), c.runner_after);
    }
    EndLoop();
    core_.reset();
    EXPECT_EQ(world_.Count("stand_up:Init"), 1u);
    EXPECT_EQ(world_.Count("stand_up:destroy"), 1u);
    EXPECT_EQ(world_.Count("stand_up:PreRunOnce"), 0u);
    EXPECT_EQ(world_.Count("stand_up:Shutdown"), 0u);
    on_create_ = nullptr;
    segment_.reset();
    shm_unlink(shm_name_.c_str());
    world_.Clear();
  }
}

}  // namespace
}  // namespace vopa_core
