#include "tests/core/core_test_fixture.h"

namespace vopa_core {
namespace {

using namespace core_test;  // NOLINT(build/namespaces)

TEST(CorePeriodTest, PeriodIsTheTruncatedSinglePrecisionPeriod) {
  struct Case {
    float hz;
    int64_t ns;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (const Case& c : std::vector<Case>{{500.0f, 2000000},
                                         {1000.0f, 1000000},
                                         {333.0f, static_cast<int64_t>((1.0f / 333.0f) * 1e9f)},
                                         {1.0f, 1000000000},
                                         {10000.0f, 100000},
                                         // Outside 1 Hz to 10 kHz: the period of 500 Hz. The
                                         // frequency's own period is never converted (1e-20 Hz
                                         // would be 1e29 ns).
                                         {0.0f, 2000000},
                                         {-5.0f, 2000000},
                                         {nan, 2000000},
                                         {inf, 2000000},
                                         {1e-20f, 2000000},
                                         {0.5f, 2000000},
                                         {10001.0f, 2000000},
                                         {std::numeric_limits<float>::max(), 2000000}}) {
    EXPECT_EQ(Core::PeriodNanos(c.hz), c.ns) << c.hz;
  }
}

TEST_F(CoreTest, InitRegistersCallbackAndCreatesSegment) {
  WriteActions({{"walk_run"}});
  InitCore();
  EXPECT_TRUE(hal_.has_action_switch_callback());
  EXPECT_TRUE(core_->shm_manager()->IsMapped());
  EXPECT_TRUE(segment_->ok());
  EXPECT_TRUE(log_.Has("[Core] Shared memory initialized at /dev/shm" + shm_name_));
  EXPECT_TRUE(log_.Has("[Core] Initialized"));
  EXPECT_FALSE(core_->HasActiveRunner());
  // Init has already built the runner, although none is active until a transition takes place.
  EXPECT_TRUE(core_->action_manager()->IsPreloaded("walk_run"));
}

TEST_F(CoreTest, LoopTicksOncePerPeriodAndCatchesUpAfterOverrun) {
  WriteActions({{"walk_run"}});
  InitCore(500.0f);
  const auto base = clock_->Now();
  StartLoop("walk_run");
  // Nine further ticks after the first one: ten Runs, nine completed sleeps, and the time stands
  // at nine periods.
  ASSERT_TRUE(clock_->Tick(9));
  EXPECT_EQ(world_.Count("walk_run:Run"), 10u);
  EXPECT_EQ(clock_->late(), 0u);
  EXPECT_EQ(clock_->Now() - base, 9 * kPeriod500Hz);  // blocked in the 10th sleep

  // The 10th tick overruns by three whole periods and a half: the next three
  // ticks run back to back, then the schedule holds again, never re-anchored.
  clock_->Advance(4 * kPeriod500Hz + kPeriod500Hz / 2);
  // The time is now 13.5 periods. The tenth sleep, due at 10, was entered on time; those due at
  // 11, 12 and 13 are already past when entered and count as late; those due at 14 and 15 are on
  // time again. That gives 10 + 2 = 12 on time, 3 late and 15 Runs, with the loop parked at 14
  // periods.
  ASSERT_TRUE(clock_->Tick(5));
  EXPECT_EQ(clock_->late(), 3u);
  EXPECT_EQ(clock_->on_time(), 12u);
  EXPECT_EQ(world_.Count("walk_run:Run"), 15u);
  EXPECT_EQ(clock_->Now() - base, 14 * kPeriod500Hz);
}

// A tick that ends more than five periods late does not replay the missed ticks: one warning gives the
// ticks skipped and the schedule restarts one period after that tick. Up to five periods are caught up.
TEST_F(CoreTest, LongOverrunIsSkippedWithOneWarningShortOneCaughtUp) {
  WriteActions({{"walk_run"}});
  struct Case {
    nanoseconds overrun;  // of the 10th tick's sleep; the 11th tick ends overrun - 2 periods late
    size_t late;          // catch-up ticks
    int skipped;          // -1: no warning
  };
  const std::vector<Case> cases = {
      {4 * kPeriod500Hz + kPeriod500Hz / 2, 3, -1},
      {7 * kPeriod500Hz, 6, -1},  // exactly five periods behind: still caught up
      {7 * kPeriod500Hz + kPeriod500Hz / 2, 0, 5},
      {500 * kPeriod500Hz, 0, 498},
  };
  size_t warnings = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overrun.count());
    InitCore(500.0f);
    const auto base = clock_->Now();
    StartLoop("walk_run");
    ASSERT_TRUE(clock_->Tick(9));
    clock_->Advance(c.overrun);
    ASSERT_TRUE(clock_->Tick(10));
    EXPECT_EQ(clock_->late(), c.late);
    EXPECT_EQ(world_.Count("walk_run:Run"), 20u);
    if (c.skipped < 0) {
      EXPECT_EQ(log_.CountContaining("[ControlLoop] Tick overran"), warnings);
      EXPECT_EQ(clock_->Now() - base, 19 * kPeriod500Hz);  // the grid held
    } else {
      EXPECT_EQ(log_.CountContaining("[ControlLoop] Tick overran", spdlog::level::warn), ++warnings);
      EXPECT_EQ(log_.CountContaining(", skipping " + std::to_string(c.skipped) + " ticks"), 1u);
      // Re-anchored after the 11th tick: nine more periods from its end.
      EXPECT_EQ(clock_->Now() - base, 9 * kPeriod500Hz + c.overrun + 9 * kPeriod500Hz);
    }
    StopLoop();
    core_.reset();
    world_.Clear();
  }
}

// A runner created slowly inside a tick (a few periods, or a second as for a runner file from a slow coffer
// service) starts on a fresh schedule, whether a runner's exit or a handoff entered it: its first ticks never
// run back to back on it, and no overrun is reported for the creation. (A queued switch prepares its runner
// off the control thread; the loop keeps its schedule meanwhile, see the tests of switches prepared
// ahead.)
TEST_F(CoreTest, SlowRunnerCreationRestartsTheScheduleInsteadOfCatchingUp) {
  struct Case {
    std::string label;
    std::vector<Action> actions;
    std::string start;
    std::function<void()> trigger;
  };
  const Action stand_up{"stand_up", 0, "", "", "", "StandUp", true};
  const std::vector<Case> cases = {
      {"runner exit", {{"walk_run", 3, "", "", "stand_up"}, stand_up}, "walk_run", [] {}},
      {"handoff", {{"walk_run"}, stand_up}, "wait", [this] { segment_->HandOver("stand_up"); }},
  };
  for (const Case& c : cases) {
    for (const nanoseconds creation : {4 * kPeriod500Hz, nanoseconds(std::chrono::seconds(1))}) {
      SCOPED_TRACE(c.label + ", creation " + std::to_string(creation.count()) + " ns");
      WriteActions(c.actions);
      // Without its file at start-up, stand_up is not pre-loaded: entering it creates its runner.
      const std::string file = dir_.Join("rl/stand_up.yaml");
      std::filesystem::rename(file, file + ".later");
      InitCore();
      std::filesystem::rename(file + ".later", file);
      int creations = 0;
      on_create_ = [this, &creations, creation] {
        ++creations;
        clock_->Advance(creation);
      };
      StartLoop(c.start);
      c.trigger();
      ASSERT_TRUE(clock_->Tick(10));
      EXPECT_EQ(creations, 1);
      EXPECT_EQ(CurrentName(), "stand_up");
      EXPECT_GE(world_.Count("stand_up:Run"), 7u);
      EXPECT_EQ(clock_->late(), 0u) << "ticks caught up on the new runner";
      EXPECT_EQ(log_.CountContaining("[ControlLoop] Tick overran"), 0u);
      StopLoop();
      on_create_ = nullptr;
      core_.reset();
      world_.Clear();
    }
  }
}

// A rate outside 1 Hz to 10 kHz that reaches Core unchecked (a caller other
// than the configuration reader, which is where a bad rate is reported) runs
// the loop at 500 Hz.
TEST_F(CoreTest, UnusableFrequencyRunsTheLoopAt500Hz) {
  WriteActions({{"walk_run"}});
  for (const float hz : {0.0f, 0.5f, 1e-20f, 20000.0f, std::numeric_limits<float>::quiet_NaN()}) {
    SCOPED_TRACE(hz);
    InitCore(hz);
    const auto base = clock_->Now();
    StartLoop("walk_run");
    ASSERT_TRUE(clock_->Tick(3));
    EXPECT_EQ(clock_->Now() - base, 3 * kPeriod500Hz);
    StopLoop();
    core_.reset();
  }
}

// Until the robot's first samples arrive the loop waits without blocking: it says what it waits for (again
// every 5 s, also that a queued switch waits with it), and it starts its schedule only once the data is in,
// so a late first sample causes no burst of catch-up ticks.
TEST_F(CoreTest, LoopWaitsForTheFirstSamplesSayingWhichAndStartsItsScheduleAfterThem) {
  WriteActions({{"walk_run"}, {"wbc", 0, "", "", "", "Wbc"}});
  struct Case {
    bool joints;  // reported from the start
    bool imu;
    std::string what;
  };
  const std::vector<Case> cases = {{false, false, "joint state and IMU samples"},
                                   {true, false, "IMU sample"},
                                   {false, true, "joint state sample"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeHal robot;
    if (c.joints) robot.SetJointStates(MakeJoints(22));
    if (c.imu) robot.SetImuState(ImuState{});
    const std::unique_ptr<Core> made = InitCoreOver(robot);
    ASSERT_TRUE(made);
    Core& core = *made;
    std::thread loop([&] { core.Run("walk_run"); });
    ASSERT_TRUE(clock_->WaitForSleeps(1));
    EXPECT_EQ(log_.Count("[ControlLoop] Waiting for the first " + c.what, spdlog::level::warn), 1u);
    ASSERT_TRUE(core.HandleActionSwitch("wbc"));
    ASSERT_TRUE(clock_->Tick(500));  // 5 s of polls
    EXPECT_EQ(log_.Count("[ControlLoop] Still waiting for the first " + c.what +
                             " after 5s; the queued action switch waits for it",
                         spdlog::level::warn),
              1u);
    EXPECT_EQ(world_.Count("walk_run:PreRunOnce"), 0u);

    clock_->Advance(50 * kPeriod500Hz);  // the last sample arrives 100 ms after a poll
    robot.SetJointStates(MakeJoints(22));
    robot.SetImuState(ImuState{});
    const size_t late = clock_->late();
    ASSERT_TRUE(clock_->Tick(5));
    EXPECT_EQ(world_.Only("PreRunOnce"), (std::vector<std::string>{"walk_run:PreRunOnce", "wbc:PreRunOnce"}));
    EXPECT_EQ(world_.Count("wbc:Run"), 5u);
    EXPECT_EQ(clock_->late(), late) << "no burst of catch-up ticks";
    core.RequestShutdown();
    clock_->FreeRun();
    loop.join();
    world_.Clear();
  }
}

// A stop while the loop waits for the first samples ends it in order: without a runner at once, with one
// after releasing it, as the signal thread's two ways of stopping ask.
TEST_F(CoreTest, StopWhileWaitingForTheFirstSamplesEndsTheLoopInOrder) {
  WriteActions({{"walk_run"}});
  struct Case {
    std::string label;
    std::string start;
    std::function<void(Core&)> stop;
    bool released;
  };
  const std::vector<Case> cases = {
      {"shutdown request, wait mode", "wait", [](Core& core) { core.RequestShutdown(); }, false},
      {"deferred shutdown, runner current", "walk_run", [](Core& core) { core.SetTakeoverPending(); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeHal robot;
    robot.SetJointStates(MakeJoints(22));  // the IMU never reports
    const std::unique_ptr<Core> made = InitCoreOver(robot);
    ASSERT_TRUE(made);
    Core& core = *made;
    std::atomic<bool> ran{false};
    std::thread loop([&] { ran = core.Run(c.start); });
    ASSERT_TRUE(clock_->Tick(3));
    c.stop(core);
    clock_->Release();
    loop.join();
    EXPECT_TRUE(ran);
    EXPECT_FALSE(core.HasActiveRunner());
    EXPECT_EQ(world_.Count("walk_run:AfterExit"), c.released ? 1u : 0u);
    EXPECT_EQ(world_.Count("walk_run:Shutdown"), c.released ? 1u : 0u);
    EXPECT_EQ(world_.Count("walk_run:PreRunOnce"), 0u);
    EXPECT_EQ(robot.imu_reads(), 0u);
    world_.Clear();
  }
  EXPECT_EQ(log_.Count("[TAKEOVER] SIGINT deferred — transitioning to bi_to_quad for safe shutdown..."), 1u);
  EXPECT_EQ(log_.Count("[Core] Action loop exited"), 2u);
}

TEST_F(CoreTest, SteadyClockLoopNeverRunsAheadOfScheduleAndStopsFromAnotherThread) {
  WriteActions({{"walk_run"}});
  // Without the fake clock clock_ stays null, so StartLoop does not wait for a tick and the test
  // waits for Run events instead.
  InitCore(1000.0f, /*fake_clock=*/false);
  const auto start = std::chrono::steady_clock::now();
  StartLoop("walk_run");
  ASSERT_TRUE(world_.WaitFor("walk_run:Run", 30));
  std::thread stopper([this] { core_->RequestShutdown(); });
  stopper.join();
  loop_.join();
  const auto elapsed = std::chrono::steady_clock::now() - start;
  const size_t runs = world_.Count("walk_run:Run");
  // At 1000 Hz a tick is due each millisecond. The 2 covers the tick at time zero and the fraction
  // cut off by the division: 30.4 ms allow at most 32 Runs. There is no upper bound on the time,
  // so a slow machine does not fail the test.
  const auto max_ticks = static_cast<size_t>(elapsed / milliseconds(1)) + 2;
  EXPECT_GE(runs, 30u);
  EXPECT_LE(runs, max_ticks);
  EXPECT_TRUE(run_result_);
  EXPECT_TRUE(log_.Has("[Core] Action loop exited"));
  // Leaving the loop does not end the runner. That happens in Core::Shutdown, which shuts it down
  // without AfterExit.
  EXPECT_EQ(world_.Count("walk_run:Shutdown"), 0u);
  core_->Shutdown();
  EXPECT_EQ(world_.Count("walk_run:Shutdown"), 1u);
  EXPECT_EQ(world_.Count("walk_run:AfterExit"), 0u);
  EXPECT_TRUE(log_.Has("[Core] Shutdown complete"));
}

TEST_F(CoreTest, ShutdownReleasesALoopBlockedOnTheFirstSample) {
  WriteActions({{"walk_run"}});
  FakeHal silent_hal;
  CoreOptions options;
  options.shm_name = shm_name_;
  options.runner_classes = world_.MakeTable();
  Core core(std::move(options));
  ASSERT_TRUE(core.Init(RobotConfig{}, dir_.Join("action_setting.yaml"), dir_.Path(), &silent_hal));
  std::atomic<bool> done{false};
  std::thread loop([&] {
    core.Run("wait");
    done = true;
  });
  std::thread signal([&] {
    // The stop request goes first, so it is already recorded when the failing read lets the loop
    // go on.
    core.RequestShutdown();
    silent_hal.RequestShutdown();
  });
  signal.join();
  loop.join();
  EXPECT_TRUE(done);
}

// Checked after the first tick: PreRunOnce has been called once, between the two log lines that
// bracket it. Naming a start action is what starts publication; wait mode creates the publisher
// without starting it.
TEST_F(CoreTest, RunStartsPublisherForStartActionOnlyAndPreRunsBeforeTheFirstTick) {
  WriteActions({{"walk_run"}});
  InitCore();
  StartLoop("walk_run");
  EXPECT_EQ(hal_.create_publisher_count(), 1);
  EXPECT_EQ(hal_.start_publisher_count(), 1);
  EXPECT_TRUE(log_.Has("[Core] Running action: walk_run"));
  EXPECT_TRUE(log_.Has("[ControlLoop] About to call PreRunOnce for runner: walk_run", spdlog::level::warn));
  EXPECT_TRUE(log_.Has("[ControlLoop] PreRunOnce done for runner: walk_run, entering control loop"));
  EXPECT_EQ(world_.Only("PreRunOnce"), std::vector<std::string>{"walk_run:PreRunOnce"});
  EXPECT_TRUE(core_->HasActiveRunner());
}

TEST_F(CoreTest, WaitModeCreatesButDoesNotStartThePublisher) {
  WriteActions({{"walk_run"}});
  for (const std::string start : {"wait", ""}) {
    SCOPED_TRACE("start action '" + start + "'");
    InitCore();
    // The counters in hal_ run on through both rounds, so each round compares with the values
    // taken at its beginning.
    const int created = hal_.create_publisher_count();
    const size_t reads = hal_.joint_reads();
    StartLoop(start);
    ASSERT_TRUE(clock_->Tick(3));
    EXPECT_EQ(hal_.create_publisher_count(), created + 1);
    EXPECT_EQ(hal_.start_publisher_count(), 0);
    EXPECT_FALSE(core_->HasActiveRunner());
    // One read at loop entry, one in the first tick and three in the ticks requested above make 5.
    // The IMU count is compared with the same baseline, as the two are read equally often.
    EXPECT_EQ(hal_.joint_reads(), reads + 5);  // loop entry and four wait-mode ticks
    EXPECT_EQ(hal_.imu_reads(), reads + 5);
    // Ends the loop by hand, since StopLoop would also shut hal_ down, and the second round still
    // uses it.
    core_->RequestShutdown();
    clock_->FreeRun();
    loop_.join();
  }
  EXPECT_EQ(log_.Count("[Core] Waiting for action switch request via ~/switch_action service..."), 2u);
}

TEST_F(CoreTest, StartActionThatCannotBeEnteredIsReportedAndSkipsTheLoop) {
  WriteActions({{"walk_run"}});
  InitCore();
  const size_t reads_before = hal_.joint_reads();
  // Called on the test's own thread: with an action that cannot be entered, Run returns false
  // without reaching the loop, so nothing has to stop it. The unchanged read count confirms that
  // the loop was not entered.
  EXPECT_FALSE(core_->Run("nope"));
  EXPECT_TRUE(log_.Has("[Core] Failed to transition to action: nope", spdlog::level::err));
  EXPECT_FALSE(log_.Has("[Core] Action loop exited"));
  EXPECT_EQ(hal_.joint_reads(), reads_before);
  // The publisher was started before the transition; stopping it is left to
  // the process's own shutdown.
  EXPECT_EQ(hal_.create_publisher_count(), 1);
  EXPECT_EQ(hal_.start_publisher_count(), 1);
  EXPECT_EQ(hal_.stop_publisher_count(), 0);
}

TEST_F(CoreTest, SwitchQueueKeepsOnlyTheNewestRequestAndRefusesAfterShutdown) {
  WriteActions({{"walk_run"}, {"wbc", 0, "", "", "", "Wbc"}, {"blind_terrain", 0, "", "", "", "Terrain"}});
  InitCore();
  StartLoop("wait");
  EXPECT_EQ(hal_.CallActionSwitch("wbc"), std::optional<bool>(true));
  // There is room for one waiting request. Both calls are accepted, but the second overwrites
  // "wbc" before the loop has looked at it, so "wbc" is not processed at all.
  EXPECT_EQ(hal_.CallActionSwitch("blind_terrain"), std::optional<bool>(true));
  EXPECT_TRUE(log_.Has("[Core] Queuing action switch: wbc"));
  ASSERT_TRUE(clock_->Tick());
  EXPECT_TRUE(log_.Has("[Core] Processing action switch: blind_terrain"));
  EXPECT_FALSE(log_.Has("[Core] Processing action switch: wbc"));
  EXPECT_EQ(world_.Only("PreRunOnce"), std::vector<std::string>{"blind_terrain:PreRunOnce"});
  EXPECT_EQ(world_.Count("blind_terrain:Run"), 1u);  // first Run in the same tick
  EXPECT_TRUE(log_.Has("[Core] TransitionTo took 0.0ms (preloaded runner)", spdlog::level::info));
  // A queued switch never starts publication.
  EXPECT_EQ(hal_.start_publisher_count(), 0);

  core_->RequestShutdown();
  // From the stop request on, the callback answers false and queues nothing, so the caller learns
  // that the switch will not happen.
  EXPECT_EQ(hal_.CallActionSwitch("wbc"), std::optional<bool>(false));
  EXPECT_TRUE(log_.Has("[Core] Shutdown requested, ignoring action switch to: wbc", spdlog::level::warn));
  JoinEndingLoop();
  EXPECT_EQ(world_.Count("wbc:PreRunOnce"), 0u);
}

TEST_F(CoreTest, QueuedSwitchEndsTheOldRunnerAndStartsTheNewOne) {
  WriteActions({{"walk_run"}, {"wbc", 0, "", "", "", "Wbc"}});
  InitCore();
  StartLoop("walk_run");
  // Removes the events of the first tick, leaving the order of the switch itself.
  world_.Clear();
  ASSERT_TRUE(core_->HandleActionSwitch("wbc"));
  ASSERT_TRUE(clock_->Tick());
  // AfterExit comes twice: once from the loop before the transition, and once from the action
  // manager as it ends the old runner. A runner's AfterExit therefore has to tolerate a second
  // call. The new runner is prepared and run within the same tick.
  EXPECT_EQ(world_.Events(),
            (std::vector<std::string>{"walk_run:AfterExit", "walk_run:AfterExit", "walk_run:Shutdown",
                                      "walk_run:destroy", "wbc:PreRunOnce", "wbc:Run"}));
}

// The target is judged before the old runner is touched, which covers an unknown name, a
// pre_action cycle and a name with a control character. The running runner keeps its rhythm: two
// ticks, two Runs, including the tick that refuses the request.
TEST_F(CoreTest, QueuedSwitchToUnknownActionKeepsTheRunningRunner) {
  WriteActions({{"walk_run"}, {"loop_a", 0, "", "loop_b"}, {"loop_b", 0, "", "loop_a"}});
  InitCore();
  StartLoop("walk_run");
  for (const std::string bad : {"nope", "loop_a", "bad\nname"}) {
    world_.Clear();
    ASSERT_TRUE(core_->HandleActionSwitch(bad));
    ASSERT_TRUE(clock_->Tick(2));
    EXPECT_EQ(world_.Events(), (std::vector<std::string>{"walk_run:Run", "walk_run:Run"})) << bad;
    EXPECT_EQ(CurrentName(), "walk_run");
  }
  EXPECT_TRUE(log_.Has("[Core] Failed to switch to action: nope", spdlog::level::err));
  EXPECT_TRUE(log_.Has("[Core] Failed to switch to action: bad\\nname", spdlog::level::err));
  EXPECT_TRUE(log_.Has("[ActionManager] Action 'loop_a' is part of a pre_action cycle"));
}

// The runner of a switch that cannot be created (its file does not parse, its Configure throws) never
// costs the robot the running runner: an error line names the action, and the running runner goes on
// ticking, never told to exit.
TEST_F(CoreTest, QueuedSwitchWhoseCreationFailsKeepsTheRunningRunner) {
  WriteActions({{"walk_run"}, {"broken", 0, "", "", "", "Walk", false, true}, {"throws"}});
  InitCoreWithoutPreloading({"throws"});
  WriteRunnerFile(dir_, "rl/throws.yaml", "Walk", "throws", 0, "", /*throw_in_configure=*/true);
  StartLoop("walk_run");
  for (const std::string action : {"broken", "throws"}) {
    SCOPED_TRACE(action);
    ASSERT_TRUE(core_->HandleActionSwitch(action));
    ASSERT_TRUE(TickUntil([&] { return log_.Has("[Core] Failed to switch to action: " + action); }));
    EXPECT_TRUE(log_.Has("[Core] Failed to switch to action: " + action, spdlog::level::err));
    EXPECT_TRUE(log_.Has("[ActionManager] Failed to create runner: " + action, spdlog::level::err));
    EXPECT_TRUE(log_.Has("[Core] walk_run keeps running"));
    const size_t runs = world_.Count("walk_run:Run");
    ASSERT_TRUE(clock_->Tick(2));
    EXPECT_EQ(world_.Count("walk_run:Run"), runs + 2);
    EXPECT_EQ(CurrentName(), "walk_run");
    EXPECT_TRUE(core_->HasActiveRunner());
  }
  EXPECT_EQ(world_.Count("walk_run:AfterExit"), 0u);
  EXPECT_EQ(world_.Count("walk_run:Shutdown"), 0u);
  EXPECT_EQ(world_.Count("throws:PreRunOnce"), 0u);
  EXPECT_TRUE(hal_.staged_batch().has_value());
}

// Shows what decides the successor when a runner reports its exit. The runner's own choice counts
// when nothing else is set; a next_action in the table replaces it, as does the action pending
// from a chain. In the last case "wbc" is requested, "stand_up" is entered first as its
// pre_action, and on exit "wbc" follows although the runner itself names "stop".
TEST_F(CoreTest, RunnerExitChainsToPendingTableOrOwnNextAction) {
  struct Case {
    std::string label;
    std::vector<Action> actions;
    std::string start;
    std::string expected_line;
    std::string next_runner;
  };
  const std::vector<Case> cases = {
      {"own NextAction default",
       {{"walk_run", 2}},
       "walk_run",
       "[Core] Runner walk_run exit triggered, transitioning to: stop",
       "damping_stop"},
      {"own next_action",
       {{"stand_up", 2, "wbc", "", "", "StandUp"}, {"wbc", 0, "", "", "", "Wbc"}},
       "stand_up",
       "[Core] Runner stand_up exit triggered, transitioning to: wbc",
       "wbc"},
      {"table successor",
       {{"stand_up", 2, "stop", "", "wbc", "StandUp"}, {"wbc", 0, "", "", "", "Wbc"}},
       "stand_up",
       "[Core] Runner stand_up exit triggered, transitioning to: wbc (from action chain)",
       "wbc"},
      {"pending chain target",
       {{"wbc", 0, "", "stand_up", "", "Wbc"}, {"stand_up", 2, "stop", "", "", "StandUp"}},
       "wbc",
       "[Core] Runner stand_up exit triggered, transitioning to: wbc (from action chain)",
       "wbc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteActions(c.actions);
    InitCore();
    StartLoop(c.start);
    // The first tick is the first Run, and the second Run reaches the exit count of 2. The third
    // tick then belongs to the successor.
    ASSERT_TRUE(clock_->Tick(2));
    EXPECT_TRUE(log_.Has(c.expected_line, spdlog::level::info));
    EXPECT_EQ(CurrentName(), c.next_runner);
    EXPECT_TRUE(
        log_.Has("[HANDOFF] Internal transition: trans=0.00ms, joints=0.00ms, imu=0.00ms, prerun=0.00ms",
                 spdlog::level::warn));
    StopLoop();
    // The Core goes before the events are cleared, so the destruction of its runners does not leak
    // into the next case.
    core_.reset();
    world_.Clear();
  }
  EXPECT_TRUE(log_.Has("[Core] Using next_action override from action_setting: wbc"));
}

TEST_F(CoreTest, RunnerExitWithNewPreRunFollowedByRunInTheNextTick) {
  WriteActions({{"walk_run", 1, "wbc"}, {"wbc", 0, "", "", "", "Wbc"}});
  InitCore();
  StartLoop("walk_run");
  // Tick 1: walk_run runs, exits, wbc is entered and pre-run.
  EXPECT_EQ(world_.Count("walk_run:AfterExit"), 2u);
  EXPECT_EQ(world_.Count("wbc:PreRunOnce"), 1u);
  // After an exit the successor is prepared at the end of the tick and has its first Run in the
  // next one, whereas a queued switch is handled early enough to run in the same tick.
  EXPECT_EQ(world_.Count("wbc:Run"), 0u);
  ASSERT_TRUE(clock_->Tick());
  EXPECT_EQ(world_.Count("wbc:Run"), 1u);
}

TEST_F(CoreTest, FailedTransitionAfterExitEndsTheLoop) {
  WriteActions({{"walk_run", 1, "nope"}});
  InitCore();
  // This loop leaves during its first tick and may not reach a sleep, so there is no first sleep
  // to wait for.
  StartLoop("walk_run", /*wait_first_tick=*/false);
  loop_.join();
  EXPECT_TRUE(log_.Has("[Core] Failed to transition to nope", spdlog::level::err));
  EXPECT_TRUE(log_.Has("[Core] Action loop exited"));
  // Run reports whether the start action could be entered, and it could; the later failure ends
  // the loop but does not change the result. A failed queued switch differs in that the loop stays
  // alive.
  EXPECT_TRUE(run_result_);
}

// walk_run needs stand_up first. A stop during the stand-up must not let the
// next walk_run request skip it, and a switch to another action during the
// stand-up must not make walk_run that action's successor.
TEST_F(CoreTest, InterruptedPreActionIsNeitherSkippedNorInheritedBySuccessors) {
  const std::vector<Action> actions = {
      {"walk_run", 0, "", "stand_up"}, {"stand_up", 0, "", "", "", "StandUp"}, {"wbc", 2, "", "", "", "Wbc"}};
  {
    SCOPED_TRACE("stop, then the chain target again");
    WriteActions(actions);
    InitCore();
    StartLoop("walk_run");
    ASSERT_EQ(CurrentName(), "stand_up");
    ASSERT_TRUE(core_->HandleActionSwitch("stop"));
    ASSERT_TRUE(clock_->Tick());
    ASSERT_EQ(CurrentName(), "damping_stop");
    ASSERT_TRUE(core_->HandleActionSwitch("walk_run"));
    // stand_up's second runner is made on demand, off the control thread.
    ASSERT_TRUE(TickUntil([this] { return CurrentName() == "stand_up"; }));
    EXPECT_FALSE(log_.HasContaining("Reached chain target"));
    EXPECT_EQ(world_.Count("walk_run:PreRunOnce"), 0u);
    StopLoop();
    core_.reset();
    world_.Clear();
  }
  {
    SCOPED_TRACE("switch elsewhere, whose runner then exits");
    WriteActions(actions);
    InitCore();
    StartLoop("walk_run");
    ASSERT_TRUE(core_->HandleActionSwitch("wbc"));
    ASSERT_TRUE(clock_->Tick(2));  // wbc runs twice and exits into its own successor
    EXPECT_TRUE(log_.Has("[Core] Runner wbc exit triggered, transitioning to: stop", spdlog::level::info));
    EXPECT_EQ(CurrentName(), "damping_stop");
    EXPECT_EQ(world_.Count("walk_run:PreRunOnce"), 0u);
  }
}

// The other way the stand-up can be cut short leaves no runner: a takeover
// by the supervisor. Asking for walk_run afterwards stands up again. (A
// switch whose runner cannot be built cuts nothing short: see the tests of
// switches prepared ahead.)
TEST_F(CoreTest, StandUpCutShortByTakeoverIsRunAgain) {
  struct Case {
    std::string label;
    std::function<void()> interrupt;
    std::function<void()> ask_for_walk_run;
  };
  const std::vector<Case> cases = {
      {"takeover, then a handoff", [this] { segment_->RequestTakeover(); },
       [this] { segment_->HandOver("walk_run"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteActions({{"walk_run", 0, "", "stand_up"},
                  {"stand_up", 0, "", "", "", "StandUp"},
                  {"broken", 0, "", "", "", "Walk", false, true}});
    InitCore();
    StartLoop("walk_run");
    ASSERT_EQ(CurrentName(), "stand_up");
    c.interrupt();
    ASSERT_TRUE(clock_->Tick());
    ASSERT_FALSE(core_->HasActiveRunner());
    EXPECT_EQ(core_->action_manager()->pending_action(), "");
    EXPECT_EQ(core_->action_manager()->chain_target(), "");

    c.ask_for_walk_run();
    ASSERT_TRUE(clock_->Tick());
    EXPECT_EQ(CurrentName(), "stand_up");
    EXPECT_EQ(core_->action_manager()->pending_action(), "walk_run");
    EXPECT_FALSE(log_.HasContaining("Reached chain target"));
    EXPECT_EQ(world_.Count("walk_run:PreRunOnce"), 0u);
    StopLoop();
    core_.reset();
    segment_.reset();
    shm_unlink(shm_name_.c_str());
    world_.Clear();
  }
}

TEST_F(CoreTest, ExitWithReadyForWalkTakesTheFastPathToWalkRun) {
  WriteActions({{"stand_up", 2, "walk_run", "", "", "StandUp"}, {"walk_run"}});
  InitCore();
  StartLoop("stand_up");
  segment_->WritePose({"j0"}, {1.0f});
  // Raised after the first tick, so the flag is already up when stand_up reaches its exit count in
  // the second. The fast path goes to walk_run and pays no attention to the "wbc" named here,
  // which is not even in the table.
  segment_->HandOver("wbc");
  ASSERT_TRUE(clock_->Tick());
  EXPECT_TRUE(log_.Has("[Core] Runner stand_up exit + shm ready_for_walk, fast transition to walk_run"));
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kReadyForWalk), 0);
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kHandoffPoseReady), 1);  // pose not read
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 0);        // not written
  EXPECT_EQ(CurrentName(), "walk_run");
}

TEST_F(CoreTest, HandoffEntersTargetStartsPublisherAndReportsPose) {
  WriteActions({{"walk_run"}, {"blind_terrain", 0, "", "", "", "Terrain"}});
  InitCore();
  StartLoop("wait");
  std::vector<std::string> names;
  std::vector<float> positions;
  // Names 0 to 19 match joints of the robot and the last two do not, which gives the 20/22 in the
  // log. Positions start at 0.5, the first_pos reported there.
  for (int i = 0; i < 22; ++i) {
    names.push_back(i < 20 ? "j" + std::to_string(i) : "other" + std::to_string(i));
    positions.push_back(0.5f + static_cast<float>(i));
  }
  segment_->WritePose(names, positions);
  segment_->RequestTakeover();  // stale, from an earlier session
  // The runner must start from the state read after its transition.
  hal_.ScriptJointStates({MakeJoints(22), MakeJoints(21)});
  // Given last, after the pose and the stale takeover flag are in place, since this is what the
  // loop reacts to. The stale flag has to be cleared during the handoff, or it would take control
  // back later.
  segment_->HandOver("blind_terrain");
  ASSERT_TRUE(clock_->Tick());

  EXPECT_TRUE(log_.HasContaining("[HANDOFF] TIMING: shm ready_for_walk detected, timestamp="));
  EXPECT_TRUE(log_.Has("[HANDOFF] Resetting stale takeover flag from previous session"));
  EXPECT_TRUE(log_.Has("[HANDOFF] Using Python handoff pose: 20/22 joints matched, first_pos=0.5000"));
  EXPECT_TRUE(log_.Has("[HANDOFF] Handoff complete — takeover grace period starts now"));
  // The virtual clock stands still within a tick, so every figure is zero.
  EXPECT_TRUE(log_.Has(
      "[HANDOFF] TIMING: transition=0.00ms, joints=0.00ms, imu=0.00ms, prepopulate=0.00ms, prerun=0.00ms, "
      "total_detect_to_run=0.00ms",
      spdlog::level::warn));
  EXPECT_EQ(CurrentName(), "blind_terrain");
  // The script holds 22 joints for the read at the start of the tick and 21 for the read after the
  // transition. A count of 21 shows that PreRunOnce received the newer state.
  EXPECT_EQ(world_.PreRunJoints("blind_terrain"), 21u);
  EXPECT_EQ(hal_.start_publisher_count(), 1);
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 1);
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kReadyForWalk), 0);
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kHandoffPoseReady), 0);
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kTakeoverRequested), 0);
}

TEST_F(CoreTest, HandoffWithoutTargetOrPoseEntersWalkRun) {
  WriteActions({{"walk_run"}});
  InitCore();
  StartLoop("wait");
  segment_->HandOver("");
  ASSERT_TRUE(clock_->Tick());
  EXPECT_TRUE(log_.Has("[HANDOFF] No handoff pose from Python, using current joint positions"));
  EXPECT_EQ(CurrentName(), "walk_run");
  // The handoff tick enters and prepares the runner; its first Run comes in this following tick.
  ASSERT_TRUE(clock_->Tick());
  EXPECT_EQ(world_.Count("walk_run:Run"), 1u);
}

TEST_F(CoreTest, HandoffThatCannotBeEnteredKeepsPublicationStartedWithNothingStaged) {
  WriteActions({{"walk_run"}, {"broken", 0, "", "", "", "Walk", false, true}});
  InitCore();
  StartLoop("wait");
  for (const std::string target : {"nope\x07", "broken"}) {
    segment_->WritePose({"j0"}, {0.25f});
    segment_->HandOver(target);
    ASSERT_TRUE(clock_->Tick());
    // Started for the handoff as usual and left started; nothing goes out,
    // since nothing is staged.
    EXPECT_TRUE(hal_.publisher_running()) << target;
    EXPECT_EQ(hal_.stop_publisher_count(), 0) << target;
    EXPECT_FALSE(hal_.staged_batch().has_value()) << target;
    EXPECT_EQ(segment_->Byte(SupervisorSegment::kHandoffPoseReady), 0);
    EXPECT_FALSE(core_->HasActiveRunner());
    EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 0);
    EXPECT_EQ(segment_->Byte(SupervisorSegment::kReadyForWalk), 0);
  }
  EXPECT_TRUE(log_.Has("[Core] Failed to switch to nope\\x07 via shared memory", spdlog::level::err));
  EXPECT_TRUE(log_.Has("[Core] Failed to switch to broken via shared memory", spdlog::level::err));
  EXPECT_EQ(log_.CountContaining("[HANDOFF] Using Python handoff pose: 1/22 joints matched"), 2u);
  EXPECT_EQ(log_.CountContaining("Handoff complete"), 0u);
  // Still in wait mode: a queued switch that follows reaches the robot
  // (it does not start the publication itself).
  ASSERT_TRUE(core_->HandleActionSwitch("walk_run"));
  ASSERT_TRUE(clock_->Tick(2));
  EXPECT_EQ(CurrentName(), "walk_run");
  EXPECT_TRUE(hal_.publisher_running());
  EXPECT_TRUE(hal_.staged_batch().has_value());
}

// Once the runner that staged a batch is released, the publisher must not
// keep sending it: not after a takeover and the next handoff (whose runner
// stages nothing before its first Run), not after a failed queued switch.
TEST_F(CoreTest, ReleasedRunnerLeavesNoStagedBatchBehind) {
  WriteActions({{"walk_run"}, {"broken", 0, "", "", "", "Walk", false, true}});
  InitCore();
  StartLoop("wait");
  segment_->HandOver("");
  ASSERT_TRUE(clock_->Tick(2));  // handoff, then the first Run stages a batch
  ASSERT_TRUE(hal_.staged_batch().has_value());

  clock_->Advance(milliseconds(100));  // past the takeover grace period
  segment_->RequestTakeover();
  ASSERT_TRUE(clock_->Tick());
  ASSERT_FALSE(core_->HasActiveRunner());
  EXPECT_FALSE(hal_.staged_batch().has_value());

  segment_->HandOver("");  // walk_run again, now created on demand
  ASSERT_TRUE(clock_->Tick());
  ASSERT_EQ(CurrentName(), "walk_run");
  EXPECT_TRUE(hal_.publisher_running());
  EXPECT_FALSE(hal_.staged_batch().has_value());
  ASSERT_TRUE(clock_->Tick());
  ASSERT_TRUE(hal_.staged_batch().has_value());

  // A switch that fails releases nothing: the running runner's batch stays.
  ASSERT_TRUE(core_->HandleActionSwitch("broken"));
  ASSERT_TRUE(TickUntil([this] { return log_.Has("[Core] Failed to switch to action: broken"); }));
  ASSERT_TRUE(core_->HasActiveRunner());
  hal_.ClearBatches();
  ASSERT_TRUE(clock_->Tick());
  EXPECT_EQ(hal_.batch_count(), 1u);
  EXPECT_TRUE(hal_.staged_batch().has_value());
}

// walk_active outlives the process in the segment: every way the controller
// stops driving the robot after a handoff must clear it.
TEST_F(CoreTest, WalkActiveIsClearedWheneverTheControllerStopsDriving) {
  struct Case {
    std::string label;
    std::function<void(Core&)> stop_driving;
    bool loop_ends;
    bool keeps_driving = false;  // the attempt fails and the running runner stays
  };
  const std::vector<Case> cases = {
      {"deferred shutdown after a signal", [](Core& core) { core.SetTakeoverPending(); }, true},
      {"shutdown request", [](Core& core) { core.RequestShutdown(); }, true},
      {"failed transition after the runner's exit",
       [](Core& core) { ASSERT_TRUE(core.HandleActionSwitch("exits_into_nothing")); }, true},
      // A switch whose runner cannot be created does not stop the driving.
      {"failed queued switch", [](Core& core) { ASSERT_TRUE(core.HandleActionSwitch("broken")); }, false,
       true},
      // walk_run's pre-loaded runner served the handoff; the one created on
      // demand now throws from Configure, which fails the switch like a
      // runner that cannot be created.
      {"runner created on demand that throws",
       [this](Core& core) {
         WriteRunnerFile(dir_, "rl/walk_run.yaml", "Walk", "walk_run", 0, "", /*throw_in_configure=*/true);
         ASSERT_TRUE(core.HandleActionSwitch("walk_run"));
       },
       false, true},
      // An exception from a runner's tick still ends the loop.
      {"exception from a runner's tick",
       [this](Core& core) {
         WriteRunnerFile(dir_, "rl/walk_run.yaml", "Walk", "walk_run", 0, "", false, /*throw_in_run=*/true);
         ASSERT_TRUE(core.HandleActionSwitch("walk_run"));
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteActions(
        {{"walk_run"}, {"exits_into_nothing", 1, "nope"}, {"broken", 0, "", "", "", "Walk", false, true}});
    InitCore();
    StartLoop("wait");
    segment_->HandOver("");
    ASSERT_TRUE(clock_->Tick());
    ASSERT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 1);
    const size_t failures = log_.CountContaining("[Core] Failed to switch to action: ");
    c.stop_driving(*core_);
    if (c.loop_ends) {
      JoinEndingLoop();
      EXPECT_EQ(loop_error_ != nullptr, c.label == "exception from a runner's tick");
    } else {
      ASSERT_TRUE(
          TickUntil([&] { return log_.CountContaining("[Core] Failed to switch to action: ") > failures; }));
      ASSERT_TRUE(clock_->Tick());
      EXPECT_EQ(core_->HasActiveRunner(), c.keeps_driving);
    }
    EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), c.keeps_driving ? 1 : 0);
    StopLoop();
    core_.reset();
    segment_.reset();
    shm_unlink(shm_name_.c_str());
    loop_error_ = nullptr;
  }
}

TEST_F(CoreTest, TakeoverWithinGracePeriodIsIgnoredUntil100ms) {
  WriteActions({{"walk_run"}});
  InitCore(500.0f);
  StartLoop("wait");
  segment_->HandOver("");
  ASSERT_TRUE(clock_->Tick());  // handoff tick
  ASSERT_EQ(CurrentName(), "walk_run");
  segment_->RequestTakeover();
  // At 500 Hz the ticks after the handoff come at 2, 4, ... 98 ms: 49 ignored.
  ASSERT_TRUE(clock_->Tick(49));
  EXPECT_EQ(log_.CountContaining("[TAKEOVER] Ignoring takeover request — only "), 49u);
  EXPECT_TRUE(
      log_.Has("[TAKEOVER] Ignoring takeover request — only 2.0ms since handoff (grace period: 100ms)"));
  EXPECT_EQ(CurrentName(), "walk_run");
  // An ignored request stays in the segment and is looked at again in each tick, so the other
  // process has to ask just once.
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kTakeoverRequested), 1);

  // The 50th tick after the handoff comes at 50 * 2 ms = 100 ms. The grace period excludes its end
  // point, so the request is acted on here.
  ASSERT_TRUE(clock_->Tick());  // 100 ms
  EXPECT_EQ(log_.CountContaining("[TAKEOVER] Ignoring takeover request"), 49u);
  EXPECT_TRUE(log_.Has("[TAKEOVER] Current runner: walk_run, biped_mode=false", spdlog::level::warn));
  EXPECT_TRUE(log_.Has("[TAKEOVER] Quad mode — yielding control directly"));
  EXPECT_FALSE(core_->HasActiveRunner());
  EXPECT_FALSE(hal_.publisher_running());
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kTakeoverRequested), 0);
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 0);
  EXPECT_EQ(world_.Count("walk_run:AfterExit"), 1u);
  EXPECT_EQ(world_.Count("walk_run:Shutdown"), 1u);

  // Wait mode again; a later handoff hands over again.
  segment_->HandOver("");
  ASSERT_TRUE(clock_->Tick());
  EXPECT_EQ(CurrentName(), "walk_run");
  // The earlier takeover leaves nothing behind that blocks a new handoff: the runner is created
  // again and the active flag is set once more.
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 1);
}

// The grace period is measured from a handoff. An action started through Run has none, so the
// first tick after the request gives up control.
TEST_F(CoreTest, TakeoverBeforeAnyHandoffIsActedUponAtOnce) {
  WriteActions({{"walk_run"}});
  InitCore();
  StartLoop("walk_run");
  segment_->RequestTakeover();
  ASSERT_TRUE(clock_->Tick());
  EXPECT_FALSE(core_->HasActiveRunner());
  EXPECT_EQ(log_.CountContaining("Ignoring takeover"), 0u);
  EXPECT_EQ(hal_.stop_publisher_count(), 1);
}

TEST_F(CoreTest, TakeoverPendingReleasesRunnerAndEndsLoopWithoutAnotherTick) {
  WriteActions({{"walk_run"}});
  InitCore();
  StartLoop("walk_run");
  core_->SetTakeoverPending();
  // Read while the loop is parked in its sleep, so the number cannot change until the clock
  // releases it.
  const size_t runs = world_.Count("walk_run:Run");
  // The loop leaves after this sleep and does not come back for another, so the test releases it
  // and joins instead of counting a tick.
  clock_->Release();
  loop_.join();
  EXPECT_EQ(world_.Count("walk_run:Run"), runs);
  EXPECT_EQ(world_.Count("walk_run:AfterExit"), 1u);
  EXPECT_EQ(world_.Count("walk_run:Shutdown"), 1u);
  EXPECT_TRUE(log_.Has("[TAKEOVER] SIGINT deferred — transitioning to bi_to_quad for safe shutdown..."));
  EXPECT_TRUE(log_.Has("[TAKEOVER] bi_to_quad not available (non-W4X robot), proceeding with shutdown"));
  EXPECT_TRUE(log_.Has("[Core] Action loop exited"));
  EXPECT_FALSE(hal_.publisher_running());
  EXPECT_FALSE(core_->HasActiveRunner());
  // The deferred stop closes the switch queue just as a direct shutdown request does.
  EXPECT_EQ(hal_.CallActionSwitch("walk_run"), std::optional<bool>(false));
}

TEST_F(CoreTest, FailedSegmentSetUpOnlyWarnsAndTheLoopRunsWithoutHandoff) {
  WriteActions({{"walk_run"}});
  // The second slash makes the name unusable for shm_open on Linux, so setting up the segment
  // fails while Init as a whole still succeeds.
  InitCore(500.0f, true, "/bad/segment");
  EXPECT_TRUE(
      log_.Has("[Core] Failed to init shared memory, cross-process sync disabled", spdlog::level::warn));
  EXPECT_FALSE(core_->shm_manager()->IsMapped());
  StartLoop("wait");
  ASSERT_TRUE(clock_->Tick(3));
  EXPECT_FALSE(core_->HasActiveRunner());
}

// A handoff segment removed and made anew by the supervisor is found again within the check interval
// (200 ms, 100 ticks at 500 Hz): the controller says so, reports walk_active in the new segment and honours
// the takeover requested there.
TEST_F(CoreTest, RemovedAndRecreatedSegmentIsMappedAgainAndItsTakeoverHonoured) {
  WriteActions({{"walk_run"}});
  InitCore();
  StartLoop("wait");
  segment_->HandOver("walk_run");
  ASSERT_TRUE(clock_->Tick());
  ASSERT_EQ(CurrentName(), "walk_run");
  ASSERT_TRUE(clock_->Tick(60));  // past the takeover grace period
  segment_.reset();
  ASSERT_EQ(shm_unlink(shm_name_.c_str()), 0);
  ASSERT_TRUE(SupervisorSegment::Create(shm_name_));
  segment_ = std::make_unique<SupervisorSegment>(shm_name_);
  ASSERT_TRUE(segment_->ok());
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 0);

  ASSERT_TRUE(clock_->Tick(100));
  EXPECT_EQ(log_.Count(
                "[SHM] Shared memory '" + shm_name_ + "' was removed, mapping the segment of that name again",
                spdlog::level::warn),
            1u);
  EXPECT_TRUE(
      log_.Has("[SHM] Mapped shared memory '" + shm_name_ + "' again (the segment now at that name)"));
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 1) << "the supervisor sees who drives";
  EXPECT_EQ(CurrentName(), "walk_run");

  segment_->RequestTakeover();
  ASSERT_TRUE(clock_->Tick());
  EXPECT_FALSE(core_->HasActiveRunner());
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kWalkActive), 0);
  EXPECT_EQ(segment_->Byte(SupervisorSegment::kTakeoverRequested), 0);
  ASSERT_TRUE(clock_->Tick(300));
  EXPECT_EQ(log_.CountContaining("was removed, mapping"), 1u) << "noticed once";
}

// Sensor data that stops is kept in use (no time-out, no switch), but the loop says so: once when the
// newest sample of a stream is older than 100 ms, again every 5 s while it lasts, and once when data
// resumes. A stream that keeps coming is never reported.
TEST_F(CoreTest, StaleSensorDataIsReportedThrottledAndItsResumptionOnce) {
  WriteActions({{"walk_run"}});
  struct Case {
    const char* label;
    bool joints_stop;
    bool imu_stops;
  };
  const std::vector<Case> cases = {
      {"joint states stop", true, false}, {"IMU stops", false, true}, {"both stop", true, true}};
  const std::string kJointStale = "[ControlLoop] Joint state is ";
  const std::string kImuStale = "[ControlLoop] IMU data is ";
  const std::string kJointResumed = "[ControlLoop] Joint state resumed after ";
  const std::string kImuResumed = "[ControlLoop] IMU data resumed after ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Lines of this case only: the capture spans the whole test.
    std::map<std::string, size_t> before;
    for (const std::string& line : {kJointStale, kImuStale, kJointResumed, kImuResumed})
      before[line] = log_.CountContaining(line);
    const auto lines = [&](const std::string& line) { return log_.CountContaining(line) - before[line]; };
    InitCore();
    std::atomic<bool> stopped{false};
    std::atomic<LoopClock::TimePoint> frozen{};
    const auto source = [this, &stopped, &frozen](bool stops) -> FakeHal::ReceiptSource {
      return [this, &stopped, &frozen, stops] { return stops && stopped ? frozen.load() : clock_->Now(); };
    };
    hal_.SetReceiptTimes(source(c.joints_stop), source(c.imu_stops));
    StartLoop("walk_run");
    ASSERT_TRUE(clock_->Tick(300));
    EXPECT_EQ(lines(kJointStale) + lines(kImuStale), 0u);

    frozen = clock_->Now();
    stopped = true;
    ASSERT_TRUE(clock_->Tick(200));  // 400 ms without new data
    const size_t joint = c.joints_stop ? 1 : 0;
    const size_t imu = c.imu_stops ? 1 : 0;
    EXPECT_EQ(lines(kJointStale), joint);
    EXPECT_EQ(lines(kImuStale), imu);
    ASSERT_TRUE(clock_->Tick(2500));  // 5.4 s: one more each, not one per check
    EXPECT_EQ(lines(kJointStale), 2 * joint);
    EXPECT_EQ(lines(kImuStale), 2 * imu);
    EXPECT_EQ(log_.CountContaining("ms old: the loop goes on with the last data", spdlog::level::warn),
              log_.CountContaining("ms old: the loop goes on with the last data"));
    EXPECT_EQ(world_.Count("walk_run:Run"), 3001u) << "the runner keeps running on the last data";
    EXPECT_EQ(CurrentName(), "walk_run");
    EXPECT_EQ(lines(kJointResumed) + lines(kImuResumed), 0u);

    stopped = false;
    ASSERT_TRUE(clock_->Tick(300));
    EXPECT_EQ(lines(kJointResumed), joint);
    EXPECT_EQ(lines(kImuResumed), imu);
    EXPECT_EQ(lines(kJointStale), 2 * joint);
    EXPECT_EQ(lines(kImuStale), 2 * imu);
    if (c.joints_stop) {
      EXPECT_TRUE(log_.HasContaining("[ControlLoop] Joint state resumed after 5", spdlog::level::info));
    }
    StopLoop();
    core_.reset();
    world_.Clear();
    hal_.SetReceiptTimes(nullptr, nullptr);
  }
}

TEST_F(CoreTest, ExternalActionNamesAreLoggedEscaped) {
  WriteActions({{"walk_run"}});
  InitCore();
  // No loop is running, so the line comes from queuing alone. The call returns true for a name
  // that is not in the table, because whether the action exists is judged when the loop takes the
  // request up.
  ASSERT_TRUE(core_->HandleActionSwitch("x\r\n[Core] forged\t"));
  EXPECT_TRUE(log_.Has("[Core] Queuing action switch: x\\r\\n[Core] forged\\t"));
}

// A huge name from the service is logged on every step of its way (queue,
// switch, action manager) but cut each time.
TEST_F(CoreTest, OverlongActionNameIsCutInEveryLogLine) {
  WriteActions({{"walk_run"}});
  InitCore();
  StartLoop("wait");
  const std::string name(100000, 'n');
  ASSERT_TRUE(core_->HandleActionSwitch(name));
  ASSERT_TRUE(clock_->Tick());
  EXPECT_TRUE(log_.Has("[Core] Failed to switch to action: " + std::string(256, 'n') + "...(100000 bytes)"));
  EXPECT_GE(log_.CountContaining(std::string(256, 'n') + "...(100000 bytes)"), 3u);
  for (const auto& line : log_.Lines()) EXPECT_LT(line.text.size(), 1000u);
}

}  // namespace
}  // namespace vopa_core
