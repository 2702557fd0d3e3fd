// End-to-end tests of the shipped examples: the built vopa_core_r9x program
// runs on the real examples/ directory (its runner files read through the
// encrypted example bundle with the demo key, or as plain files) against a
// robot played by the DDS peer, and every runner kind is entered from its
// action, through its pre-action, and left for its successor.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>
#include <yaml-cpp/yaml.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/program/controller_process.h"
#include "tests/program/program_peers.h"
#include "tests/support/dds_peer/dds_peer.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_test {
namespace {

using namespace std::chrono_literals;
using vopa_core::testing::TempDir;

constexpr char kBinary[] = VOPA_CORE_R9X_BINARY;
constexpr char kExamples[] = VOPA_EXAMPLES_DIR;
// Start-up and the longest chain (quad stand, stand-up, walk) take about 10 s;
// sanitizer builds are several times slower.
constexpr auto kChain = 90s;
constexpr auto kExit = 20s;
constexpr size_t kBatchesInLastAction = 50;

// One runner that became current: the action entered and the runner's name.
struct Entry {
  std::string action;
  std::string runner;
  bool operator==(const Entry& o) const { return action == o.action && runner == o.runner; }
};

std::ostream& operator<<(std::ostream& os, const Entry& e) { return os << e.action << "/" << e.runner; }

// The runners the controller made current, in order, from its log: a
// transition names its target ("Transitioning to"), a chained pre-action
// names the next one, and the entry happens when a runner is taken or built
// for the last target named.
std::vector<Entry> EnteredRunners(const std::string& log) {
  std::vector<Entry> out;
  std::optional<std::string> target;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    auto after = [&line](const std::string& marker) -> std::optional<std::string> {
      const size_t at = line.find(marker);
      if (at == std::string::npos) return std::nullopt;
      return line.substr(at + marker.size());
    };
    if (auto t = after("[ActionManager] Transitioning to: ")) {
      target = t->substr(0, t->find(" (from: "));
    } else if (!target) {
      continue;
    } else if (auto r = after("[ActionManager] Using preloaded runner: ")) {
      out.push_back({*target, *r});
      target.reset();
    } else if (auto c = after("[ActionManager] Runner created: ")) {
      out.push_back({*target, *c});
      target.reset();
    } else if (after("[ActionManager] Creating damping stop runner")) {
      out.push_back({*target, "damping_stop"});
      target.reset();
    }
  }
  return out;
}

// The error lines of a run, less those that a machine without the coffer
// service always shows (and, reading plain files, the local bundle's missing
// key); the warm-up line the test asks for tells which provider served.
std::vector<std::string> UnexpectedErrors(const std::string& log, bool plaintext) {
  std::vector<std::string> out;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    const size_t at = line.find("] [error] ");
    if (at == std::string::npos) continue;
    const std::string text = line.substr(at + 10);
    if (text.rfind("[Coffer] ", 0) == 0) continue;  // no coffer service here: its client fails to start
    if (plaintext && text.rfind("[LocalEncrypt] Bundle key not configured", 0) == 0) continue;
    out.push_back(text);
  }
  return out;
}

std::vector<std::string> ConfiguredJoints() {
  const YAML::Node robot = YAML::LoadFile(std::string(kExamples) + "/robot.yaml");
  return robot["joint_order"].as<std::vector<std::string>>();
}

struct Row {
  std::string label;
  std::string start;             // the --action of the run
  std::vector<Entry> entries;    // every runner made current, the successor last
  std::string leave_by_request;  // a policy runner never ends: the supervisor switches to this
  std::string evidence;          // a line of the kind's own: its model accepted, its phase run
};

// Every runner kind of examples/action_setting.yaml, with its chain.
const std::vector<Row>& Rows() {
  static const std::vector<Row> rows = {
      {"stand_up",
       "stand_up",
       {{"stand_up", "stand_up"}, {"walk_run", "walk_run"}},
       "",
       "[StandUp] Phase 4 complete"},
      {"stand_up_mimic",
       "stand_up_mimic",
       {{"stand_up_mimic", "stand_up"}, {"walk_run", "walk_run"}},
       "",
       "[StandUp] Mimic phase completed"},
      {"walk_run",
       "walk_run",
       {{"walk_run", "walk_run"}, {"stop", "damping_stop"}},
       "stop",
       "[RLRunner] Single-input model: total_dim=365, frame_stack=5, obs_dim=73"},
      {"blind_terrain",
       "blind_terrain",
       {{"stand_up", "stand_up"}, {"blind_terrain", "blind_terrain"}, {"stop", "damping_stop"}},
       "stop",
       "[ProcessActions] ratio="},
      {"wbc",
       "wbc",
       {{"stand_up", "stand_up"}, {"wbc", "wbc"}, {"stop", "damping_stop"}},
       "stop",
       "[WBC] Decimation = 10"},
      {"quad_stand",
       "quad_stand",
       {{"quad_stand", "quad_stand"}, {"stand_up", "stand_up"}, {"walk_run", "walk_run"}},
       "",
       "[QuadStand] AfterExit: completed after"},
  };
  return rows;
}

enum class Source { kBundle, kPlaintext };

// Test names and failure messages show the row's label, not its bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.label; }
void PrintTo(Source source, std::ostream* os) { *os << (source == Source::kBundle ? "bundle" : "plaintext"); }

class ExamplesTest : public ::testing::TestWithParam<std::tuple<Row, Source>> {
 protected:
  ExamplesTest() : shm_name_("/vopa_examples_test_" + std::to_string(getpid())) {
    setenv("ROS_DOMAIN_ID", std::to_string(TakeDomain()).c_str(), 1);
    setenv("CYCLONEDDS_URI", CycloneLoopback().c_str(), 1);
  }
  ~ExamplesTest() override { ::shm_unlink(shm_name_.c_str()); }

  EnvChanges Environment(Source source) const {
    EnvChanges env = {{"ROS_DOMAIN_ID", std::to_string(TakeDomain())},
                      {"CYCLONEDDS_URI", CycloneLoopback()},
                      {"VOPA_SHM_NAME", shm_name_},
                      {"VOPA_COFFER_SOCKET", dir_ / "no_coffer.sock"},
                      {"EM_APP_NAME", std::nullopt},
                      {"VOPA_BUNDLE_KEY_FILE", std::nullopt}};
    if (source == Source::kBundle) {
      // The demo key is public and ships readable; the controller takes only a private copy.
      const std::string key = dir_ / "bundle.key";
      vopa_core::testing::WriteSecretFile(
          key, vopa_core::testing::ReadFile(std::string(kExamples) + "/demo_bundle_key.hex"));
      env["VOPA_BUNDLE_KEY_FILE"] = key;
    }
    return env;
  }

  // Polls the log until the entries begin with `expected`, or fail to.
  static ::testing::AssertionResult Entered(const ControllerProcess& process,
                                            const std::vector<Entry>& expected, std::chrono::seconds bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    std::vector<Entry> seen;
    for (;;) {
      seen = EnteredRunners(process.Stdout());
      const size_t n = std::min(seen.size(), expected.size());
      if (!std::equal(seen.begin(), seen.begin() + n, expected.begin()))
        return ::testing::AssertionFailure() << "entered " << ::testing::PrintToString(seen);
      if (n == expected.size()) return ::testing::AssertionSuccess();
      if (std::chrono::steady_clock::now() >= deadline)
        return ::testing::AssertionFailure() << "only entered " << ::testing::PrintToString(seen);
      std::this_thread::sleep_for(20ms);
    }
  }

  TempDir dir_;
  std::string shm_name_;
};

TEST_P(ExamplesTest, RunnerKindIsEnteredAndHandsOverToItsSuccessor) {
  const Row& row = std::get<0>(GetParam());
  const Source source = std::get<1>(GetParam());
  const std::vector<std::string> joint_names = ConfiguredJoints();
  ASSERT_EQ(joint_names.size(), 22u);
  // The robot stands: every configured joint at 0, the base level.
  std::vector<PeerJoint> joints;
  for (const std::string& name : joint_names) joints.push_back({name, 0.0});

  DdsPeer peer;
  Robot robot(peer, joints);
  std::filesystem::create_directories(dir_ / "out");
  ControllerProcess process(kBinary,
                            {"--config", std::string(kExamples) + "/robot.yaml", "--action", row.start},
                            dir_.Path(), Environment(source), dir_ / "out");
  ASSERT_TRUE(process.Started());
  ASSERT_TRUE(peer.SubscribeCommands(kCommandTopic, 20000ms)) << process.Stdout();
  ASSERT_TRUE(robot.Start()) << process.Stdout();

  const std::vector<Entry> before_request(row.entries.begin(),
                                          row.entries.end() - (row.leave_by_request.empty() ? 0 : 1));
  ASSERT_TRUE(Entered(process, before_request, kChain)) << process.Stdout();
  size_t batches = peer.CommandCount();
  ASSERT_TRUE(peer.WaitForCommands(batches + kBatchesInLastAction, 20000ms))
      << "the last runner drives the robot";
  if (!row.leave_by_request.empty()) {
    ASSERT_TRUE(peer.ConnectSwitchAction("vopa_core_r9x", 20000ms));
    const auto reply = peer.CallSwitchAction(row.leave_by_request, 5000ms);
    ASSERT_TRUE(reply && reply->success);
    ASSERT_TRUE(Entered(process, row.entries, kExit)) << process.Stdout();
    batches = peer.CommandCount();
    ASSERT_TRUE(peer.WaitForCommands(batches + kBatchesInLastAction, 20000ms));
  }
  process.Signal(SIGINT);
  const std::optional<ExitStatus> status = process.WaitForExit(kExit);
  ASSERT_TRUE(status && status->exited && status->code == 0) << process.Stdout() << process.Stderr();

  const std::string out = process.Stdout();
  EXPECT_EQ(EnteredRunners(out), row.entries);
  EXPECT_NE(out.find(row.evidence), std::string::npos) << out;
  EXPECT_NE(out.find(source == Source::kBundle ? "[Coffer] ✓ Bundle warmup succeeded"
                                               : "[Coffer] ✓ Plaintext warmup succeeded"),
            std::string::npos)
      << out;
  // Every runner file, model and trajectory of the examples loads: no runner
  // falls back to running without its model, nothing is refused.
  EXPECT_EQ(UnexpectedErrors(out, source == Source::kPlaintext), std::vector<std::string>{});
  EXPECT_NE(out.find("[ActionManager] Initialized with 6 resident, 0 transition actions, 6 preloaded"),
            std::string::npos)
      << out;

  // Every batch the robot received names configured joints only, each at
  // most once, with finite values only. (A policy runner's first batch, staged
  // at activation, covers only the joints its policy drives.) The last batch
  // commands every configured joint.
  const std::set<std::string> configured(joint_names.begin(), joint_names.end());
  const std::vector<ReceivedCommands> received = peer.Commands();
  ASSERT_FALSE(received.empty());
  std::set<std::string> names;
  for (size_t b = 0; b < received.size(); ++b) {
    SCOPED_TRACE("batch " + std::to_string(b));
    names.clear();
    for (const PeerCommand& c : received[b].joints) {
      ASSERT_EQ(configured.count(c.name), 1u) << c.name;
      ASSERT_TRUE(names.insert(c.name).second) << c.name << " twice";
      ASSERT_TRUE(std::isfinite(c.position) && std::isfinite(c.velocity) && std::isfinite(c.effort) &&
                  std::isfinite(c.stiffness) && std::isfinite(c.damping))
          << c.name;
    }
  }
  EXPECT_EQ(names, configured) << "the last batch";
}

std::string RowName(const ::testing::TestParamInfo<std::tuple<Row, Source>>& info) {
  return std::get<0>(info.param).label +
         (std::get<1>(info.param) == Source::kBundle ? "_bundle" : "_plaintext");
}

INSTANTIATE_TEST_SUITE_P(EveryAction, ExamplesTest,
                         ::testing::Combine(::testing::ValuesIn(Rows()),
                                            ::testing::Values(Source::kBundle, Source::kPlaintext)),
                         RowName);

}  // namespace
}  // namespace vopa_test
