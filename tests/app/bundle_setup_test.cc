// The robot name, the bundle path and the bundle provider chain, against
// real files, real encrypted bundles and the scripted coffer daemon.
#include "app/bundle_setup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <vector>

#include "config/config_parser.h"
#include "fake_coffer_daemon.h"
#include "tests/support/test_util/bundle_writer.h"
#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/scoped_env.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using coffer::testing::FakeCofferDaemon;
using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Checks the name and the warning together. An absent or empty robot_name falls back to the
// default silently, while an unreadable file or a name that is not plain falls back with a
// warning.
TEST(RobotName, TableOfRobotYamlContents) {
  struct Row {
    std::string label;
    std::optional<std::string> robot_yaml;  // nullopt: no file at all
    std::string name;
    std::string warning;  // fragment of the expected warning, "" for none
  };
  // The longest accepted name; the row that appends one more byte to it expects the default
  // instead.
  const std::string longest(64, 'a');
  const std::vector<Row> rows = {
      {"no file", std::nullopt, "r9x", "[Coffer] Failed to read robot_name from "},
      {"malformed file", "robot_name: [\n", "r9x", "[Coffer] Failed to read robot_name from "},
      {"no robot_name", "imu_topic: /imu\n", "r9x", ""},
      {"empty robot_name", "robot_name: ''\n", "r9x", ""},
      {"mixed case", "robot_name: RoBoT\n", "robot", ""},
      {"digits, dash, underscore", "robot_name: R9X-mk_2\n", "r9x-mk_2", ""},
      {"64 bytes", "robot_name: " + longest + "\n", longest, ""},
      {"65 bytes", "robot_name: " + longest + "b\n", "r9x", "is not a plain name"},
      {"parent directory", "robot_name: ../x\n", "r9x", "[Coffer] robot_name '../x' is not a plain name"},
      {"deeper escape", "robot_name: ../../etc/x\n", "r9x", "is not a plain name"},
      {"separator", "robot_name: a/b\n", "r9x", "is not a plain name"},
      {"dot", "robot_name: r9x.v2\n", "r9x", "is not a plain name"},
      {"control byte", "robot_name: \"bad\\nname\"\n", "r9x", "[Coffer] robot_name 'bad\\nname' is not"},
      {"non-ASCII", "robot_name: \"r\xC3\xA9\"\n", "r9x", "is not a plain name"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    TempDir dir;
    const std::string path = dir / "robot.yaml";
    // A nullopt row writes nothing, so the path names a file that does not exist.
    if (row.robot_yaml) dir.Write("robot.yaml", *row.robot_yaml);
    LogCapture capture;
    EXPECT_EQ(RobotNameFromConfig(path), row.name);
    // An empty fragment demands that there be no warning at all, not merely that none matches.
    if (row.warning.empty()) {
      EXPECT_EQ(capture.CountAt(spdlog::level::warn), 0u) << capture.Text();
    } else {
      EXPECT_TRUE(capture.HasContaining(row.warning, spdlog::level::warn)) << capture.Text();
    }
    // A name taken from the file must not split a log line. The control byte row puts a real
    // newline into the name and expects it in the warning as a backslash and an n.
    for (const testing::LoggedLine& line : capture.Lines()) {
      if (line.text.rfind("[Coffer]", 0) == 0) {
        EXPECT_EQ(line.text.find('\n'), std::string::npos) << line.text;
      }
    }
  }
}

TEST(RobotName, BundlePathLiesInTheRlDirectoryBesideRobotYaml) {
  EXPECT_EQ(BundlePathFor("/opt/cfg", "robot"), "/opt/cfg/rl/robot_rl_bundle.enc");
  // The expected path also pins the default robot name to r9x, which the fixture below writes out
  // literally.
  EXPECT_EQ(BundlePathFor("/opt/cfg", kDefaultRobotName), "/opt/cfg/rl/r9x_rl_bundle.enc");
}

// One configuration directory with its rl/ folder, the coffer daemon and the
// bundle key; ConfigParser's process-wide provider is removed afterwards.
class ProviderChainTest : public ::testing::Test {
 protected:
  // Members are initialised in the order of their declaration, so dir_ exists before the paths
  // built from it, and key_file_ before the variable that points to it.
  ProviderChainTest()
      : key_(testing::RandomBundleKey()),
        bundle_path_(BundlePathFor(dir_.Path(), "r9x")),
        key_file_(dir_.Write("bundle.key", testing::HexOf(key_) + "\n")),
        key_env_("VOPA_BUNDLE_KEY_FILE", key_file_.c_str()) {
    ::chmod(key_file_.c_str(), 0600);
  }
  // The body runs before the members are destroyed, so the process-wide provider is gone before
  // the daemon and the directory are. Without the reset it would carry over into later tests.
  ~ProviderChainTest() override {
    ConfigParser::SetBundleProvider(nullptr);
    ConfigParser::SetBundlePath("");
  }

  void WriteBundle(const std::map<std::string, std::string>& entries) {
    // Encrypted with the key that VOPA_BUNDLE_KEY_FILE leads to, so a local provider can open it.
    dir_.Write("rl/r9x_rl_bundle.enc", testing::EncryptBundle(key_, testing::BundleJson(entries)));
  }
  // Answers every GetSecret with the entry of `entries`, or code 3.
  void ServeEntries(std::map<std::string, std::string> entries) {
    // The map is captured by value because the responder is still called after this function has
    // returned.
    daemon_.SetResponder([entries](const std::string& request) {
      for (const auto& [name, value] : entries) {
        // Both quotes are part of the search, so a request for "walk_run" does not match the entry
        // "walk".
        if (request.find("\"name\":\"" + name + "\"") != std::string::npos) {
          // The value is pasted into the JSON as it is, so a caller has to escape quotes itself,
          // as the manifest entry in the first test does.
          return R"({"code":0,"value":")" + value + "\"}";
        }
      }
      return std::string(R"({"code":3,"msg":"no such secret"})");
    });
  }
  // The text of rl/walk.yaml as the installed provider serves it.
  std::string ServedWalk() {
    // The path selects the entry, and the file need not exist: the coffer test never writes
    // rl/walk.yaml and still gets an answer. The `source` field tells which provider served it.
    const YAML::Node node = ConfigParser::LoadYamlNode(dir_ / "rl/walk.yaml", dir_.Path());
    return node["source"].as<std::string>();
  }

  // Keep this order: the constructor relies on it, and in reverse it restores the environment
  // variable before the key file's directory is removed.
  TempDir dir_;
  FakeCofferDaemon daemon_;
  std::string key_;
  std::string bundle_path_;
  std::string key_file_;
  ScopedEnv key_env_;
};

TEST_F(ProviderChainTest, CofferServiceServesWhenItAnswersTheWarmup) {
  ScopedEnv app("EM_APP_NAME", "vopa_core_r9x");
  ServeEntries({{"bundle_manifest", R"([\"walk\"])"}, {"walk", "source: coffer"}});
  // The local bundle holds the same entry with another source, so reading "coffer" proves
  // precedence and not just availability.
  WriteBundle({{"walk", "source: local"}});
  LogCapture capture;
  ASSERT_TRUE(InstallBundleProvider(bundle_path_, daemon_.SocketPath()));
  EXPECT_EQ(ServedWalk(), "coffer");
  EXPECT_TRUE(capture.Has("[Coffer] ✓ CofferBundleProvider installed (production mode)"));
  EXPECT_TRUE(capture.Has("[Coffer] ✓ Bundle warmup succeeded"));
  // Waits until both connections are recorded before their frames are read. The first one has to
  // be the warm-up, asking for the manifest and carrying the bundle path.
  ASSERT_TRUE(daemon_.WaitForConnections(2));
  const auto records = daemon_.Connections();
  EXPECT_NE(records[0].frames.at(1).find(R"("file_path":")" + bundle_path_ + R"(")"), std::string::npos);
  EXPECT_NE(records[0].frames.at(1).find(R"("name":"bundle_manifest")"), std::string::npos);
}

// Each row takes away one more source. The first two also have a plaintext file, so "local" shows
// that the bundle is preferred to it; the last has no bundle and ends at the plaintext file.
TEST_F(ProviderChainTest, FallsBackStepByStep) {
  struct Row {
    std::string label;
    bool coffer_module;  // EM_APP_NAME set: the coffer client initialises
    bool bundle;         // rl/r9x_rl_bundle.enc encrypted with the key
    bool plain_file;     // rl/walk.yaml in the clear
    std::string served;  // source of rl/walk.yaml afterwards
    std::vector<std::string> lines;
  };
  const std::vector<Row> rows = {
      {"no coffer module: local bundle first",
       false,
       true,
       true,
       "local",
       {"[Coffer] ❌ coffer provider init failed", "[Coffer] Fallback: LocalEncryptedBundleProvider installed",
        "[Coffer] ✓ Bundle warmup succeeded"}},
      {"coffer warm-up fails: a fresh local provider",
       true,
       true,
       true,
       "local",
       {"[Coffer] ✓ CofferBundleProvider installed (production mode)",
        "[Coffer] ❌ Bundle warmup failed with primary provider",
        "[Coffer] ✓ LocalEncrypted warmup succeeded"}},
      {"no bundle: plaintext files",
       true,
       false,
       true,
       "plain",
       {"[Coffer] Trying PlaintextBundleProvider as final fallback...",
        "[Coffer] Fallback: PlaintextBundleProvider installed (debug mode)",
        "[Coffer] ✓ Plaintext warmup succeeded"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    // A fresh directory per row, so that a bundle from one row cannot serve the next. The key
    // still comes from the fixture.
    TempDir dir;
    ScopedEnv app("EM_APP_NAME", row.coffer_module ? "vopa_core_r9x" : nullptr);
    // With no entries the daemon answers each lookup with code 3, so the coffer warm-up fails even
    // where the client initialises.
    ServeEntries({});
    const std::string bundle_path = BundlePathFor(dir.Path(), "r9x");
    // Creates rl/ in every row, whichever of the other files the row asks for.
    dir.Write("rl/README", "bundle directory\n");
    if (row.bundle) {
      dir.Write("rl/r9x_rl_bundle.enc",
                testing::EncryptBundle(key_, testing::BundleJson({{"walk", "source: local"}})));
    }
    if (row.plain_file) dir.Write("rl/walk.yaml", "source: plain\n");
    LogCapture capture;
    ASSERT_TRUE(InstallBundleProvider(bundle_path, daemon_.SocketPath()));
    EXPECT_EQ(ConfigParser::LoadYamlNode(dir / "rl/walk.yaml", dir.Path())["source"].as<std::string>(),
              row.served);
    // The positions must grow strictly, which checks the order of the steps as well as their
    // presence. Starting at -1 lets the first line sit at index 0.
    int last = -1;
    for (const std::string& line : row.lines) {
      const int at = capture.IndexOf(line);
      EXPECT_GT(at, last) << line << "\n" << capture.Text();
      last = at;
    }
  }
}

TEST_F(ProviderChainTest, NothingWarmsUpWithoutAnRlDirectory) {
  // With the variable unset the coffer client does not initialise, and the fixture has written
  // only the key file, so no provider finds anything to serve.
  ScopedEnv app("EM_APP_NAME", nullptr);
  LogCapture capture;
  EXPECT_FALSE(InstallBundleProvider(bundle_path_, daemon_.SocketPath()));
  EXPECT_TRUE(capture.Has("[Coffer] ❌ All providers failed — no rl configs available", spdlog::level::err));
  EXPECT_TRUE(capture.Has("[Coffer]   Ensure rl/ directory with plaintext yaml or .enc bundle exists",
                          spdlog::level::err));
  // A zero timeout is enough, since InstallBundleProvider has already returned and only
  // connections made by then matter.
  EXPECT_FALSE(daemon_.WaitForConnections(1, std::chrono::milliseconds(0)))
      << "an uninitialised coffer client contacts nobody";
}

}  // namespace
}  // namespace vopa_core
