// The command line and the environment settings of vopa_core_r9x.
#include "app/command_line.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/test_util/log_capture.h"
#include "tests/support/test_util/scoped_env.h"
#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

using testing::LogCapture;
using testing::ScopedEnv;
using testing::TempDir;

// Compares the parser's verdicts, the usage text, the config path helpers and the environment
// reader with literal expectations, down to the closing newline. Parse puts the program name
// before the arguments as main would receive them, and StderrText joins a result's message and
// usage, so the table covers both the decision and what the user reads. The last two tests work on
// process-wide state, the working directory, the environment and the log, so the order of change,
// call and check matters there.
const std::string kProgram = "./bin/vopa_core_r9x";

CommandLineResult Parse(std::vector<std::string> args) {
  // The array borrows the characters of kProgram and args, which both outlive the parse. It has no
  // null pointer after the last argument, so the parser has to stop at argc.
  std::vector<const char*> argv{kProgram.c_str()};
  for (const std::string& a : args) argv.push_back(a.c_str());
  return ParseCommandLine(static_cast<int>(argv.size()), argv.data());
}

// What main writes to standard error for a refused command line.
std::string StderrText(const CommandLineResult& result) {
  // A help request has an empty message and prints the usage alone; an accepted line has neither,
  // so the text is empty. Taking the name from result.program also checks that the parser kept
  // argv[0].
  return result.message + (result.usage ? UsageText(result.program) : "");
}

TEST(CommandLine, UsageNamesTheProgramAsGivenOnSeventeenLines) {
  const std::string usage = UsageText(kProgram);
  std::vector<std::string> lines;
  std::istringstream in(usage);
  // getline drops the final newline without producing an extra empty line, so the count stays 17
  // and the newline needs its own check below.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 17u);
  EXPECT_EQ(usage.back(), '\n');
  EXPECT_EQ(lines[0], "Usage: ./bin/vopa_core_r9x --config <robot.yaml> [--action <action_name>]");
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[7], "  stop            Damping stop");
  EXPECT_EQ(lines[11], "  --action <name>  Action to execute (default: wait)");
  EXPECT_EQ(lines[16], "when transitioning to walk_run/blind_terrain/wbc actions.");
}

TEST(CommandLine, TableOfArgumentVectors) {
  const std::string usage = UsageText(kProgram);
  const std::string required = "Error: --config is required\n" + usage;
  struct Row {
    std::vector<std::string> args;
    bool run;
    std::string stderr_text;
    int code;
    std::string config;
    std::string action;
  };
  // Arguments are read left to right and the first decisive one ends the parse: "--bogus -h" is
  // refused with 1, while "-h --bogus" prints the usage with 0. A flag without a value counts as
  // unknown, an empty path counts as missing, and the last of repeated flags wins.
  const std::vector<Row> rows = {
      {{}, false, required, 1, "", ""},
      {{"--config", ""}, false, required, 1, "", ""},
      {{"--action", "stop"}, false, required, 1, "", ""},
      {{"--config"}, false, "Unknown argument: --config\n" + usage, 1, "", ""},
      {{"--config", "r.yaml", "--action"}, false, "Unknown argument: --action\n" + usage, 1, "", ""},
      {{"--verbose", "yes", "--config", "r.yaml"}, false, "Unknown argument: --verbose\n" + usage, 1, "", ""},
      {{"--config", "r.yaml", "extra"}, false, "Unknown argument: extra\n" + usage, 1, "", ""},
      {{"--bogus", "-h"}, false, "Unknown argument: --bogus\n" + usage, 1, "", ""},
      {{"--help"}, false, usage, 0, "", ""},
      {{"--config", "r.yaml", "-h"}, false, usage, 0, "", ""},
      {{"-h", "--bogus"}, false, usage, 0, "", ""},
      {{"--config", "r.yaml"}, true, "", 0, "r.yaml", "wait"},
      {{"--action", "walk_run", "--config", "/c/r.yaml"}, true, "", 0, "/c/r.yaml", "walk_run"},
      {{"--config", "a.yaml", "--config", "b.yaml", "--action", "x", "--action", "stop"},
       true,
       "",
       0,
       "b.yaml",
       "stop"},
      // A value is never examined.
      {{"--config", "--help"}, true, "", 0, "--help", "wait"},
      {{"--config", "r.yaml", "--action", "-h"}, true, "", 0, "r.yaml", "-h"},
  };
  for (const Row& row : rows) {
    std::string label;
    // The brackets keep an empty argument visible in a failure: the second row reads [--config][].
    for (const std::string& a : row.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const CommandLineResult result = Parse(row.args);
    EXPECT_EQ(result.run, row.run);
    EXPECT_EQ(StderrText(result), row.stderr_text);
    EXPECT_EQ(result.exit_code, row.code);
    // The empty config and action of the other rows are only fillers and are not compared.
    if (row.run) {
      EXPECT_EQ(result.options.config_path, row.config);
      EXPECT_EQ(result.options.action, row.action);
    }
  }
}

TEST(CommandLine, WithoutArgumentVectorUsesAnEmptyProgramName) {
  // With argc 0 there is no argv[0] to read, so the parser must not touch the null pointer.
  const CommandLineResult result = ParseCommandLine(0, nullptr);
  EXPECT_FALSE(result.run);
  EXPECT_EQ(result.exit_code, 1);
  EXPECT_EQ(StderrText(result), "Error: --config is required\n" + UsageText(""));
}

TEST(CommandLine, RelativeConfigPathIsMadeAbsoluteAndLogged) {
  TempDir dir;
  const std::string file = dir.Write("cfg/robot.yaml", "robot_name: x\n");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
  ASSERT_EQ(chdir(dir.Path().c_str()), 0);
  LogCapture capture;
  const std::string absolute = AbsoluteConfigPath("cfg/robot.yaml");
  const std::string unchanged = AbsoluteConfigPath(file);
  // Going back before the checks keeps later tests from running in the temporary directory.
  ASSERT_EQ(chdir(cwd), 0);

  EXPECT_EQ(absolute, file);
  EXPECT_EQ(unchanged, file);
  EXPECT_EQ(capture.Lines().size(), 1u) << "an absolute path is not logged";
  EXPECT_TRUE(capture.Has("[Config] Resolved config_path to absolute: " + file, spdlog::level::info));
  EXPECT_EQ(ConfigPathErrorText(file), "");
  EXPECT_EQ(ConfigPathErrorText(dir / "cfg/nothing.yaml"),
            "Error: config file not found: " + dir / "cfg/nothing.yaml" + "\n");
  EXPECT_EQ(ConfigPathErrorText(dir / "cfg"),
            "Error: config path is a directory, not a file: " + dir / "cfg" + "\n");
}

TEST(ProgramEnvironment, TestSeamsKeepTheirDefaultsUnlessWellFormed) {
  // One slash and 107 letters make 108 characters. A Unix socket address on Linux holds 108 bytes
  // including the closing null, so this is the shortest path that does not fit. The string must
  // outlive rows, which keeps its c_str().
  const std::string long_socket = "/" + std::string(107, 's');
  struct Row {
    const char* shm;
    const char* socket;
    std::string want_shm;
    std::string want_socket;
    size_t warnings;
  };
  // The two settings are judged separately, and two bad values give two warnings. A variable that
  // is set but empty counts as malformed, whereas an unset one falls back silently.
  const std::vector<Row> rows = {
      {nullptr, nullptr, "/vopa_state", "/run/coffer.sock", 0},
      {"/vopa_test_7", "/tmp/t/coffer.sock", "/vopa_test_7", "/tmp/t/coffer.sock", 0},
      {"vopa_test", "coffer.sock", "/vopa_state", "/run/coffer.sock", 2},
      {"/a/b", long_socket.c_str(), "/vopa_state", "/run/coffer.sock", 2},
      {"/", "", "/vopa_state", "/run/coffer.sock", 2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.shm ? row.shm : "<unset>") + " " + (row.socket ? row.socket : "<unset>"));
    ScopedEnv shm(kShmNameEnv, row.shm);
    ScopedEnv socket(kCofferSocketEnv, row.socket);
    LogCapture capture;
    const ProgramEnvironment env = ReadProgramEnvironment();
    EXPECT_EQ(env.shm_name, row.want_shm);
    EXPECT_EQ(env.coffer_socket, row.want_socket);
    EXPECT_EQ(capture.CountAt(spdlog::level::warn), row.warnings);
  }
  // The slash counts towards the limit: 1 + 254 = 255 characters pass, 256 do not.
  EXPECT_TRUE(IsShmName("/" + std::string(254, 'n')));
  EXPECT_FALSE(IsShmName("/" + std::string(255, 'n')));
}

}  // namespace
}  // namespace vopa_core
