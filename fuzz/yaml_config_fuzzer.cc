// Fuzzes the YAML readers of ConfigParser: robot.yaml, action_setting.yaml and runner files, each read either
// from a file on disk or through an installed bundle provider (the rl/ scope), exactly as start-up and runner
// creation read them.
//
// Input: the YAML text followed by one selector byte. Bits 0-1 pick the reader (robot, action table, runner
// file, runner file in an rl/ directory on disk); bit 2 serves the text from an in-memory bundle provider
// instead of a file. The readers refuse a bad file by throwing (the YAML library's exceptions and
// std::runtime_error); anything else, a sanitizer report or a robot table with an unusable rate is a finding.
#include <spdlog/spdlog.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "config/config_parser.h"
#include "config/rl_bundle_provider.h"
#include "tests/support/test_util/temp_dir.h"

namespace {

using vopa_core::ConfigParser;

// Answers every key with the current input's text, as a decrypted bundle entry would arrive. Installed in
// ConfigParser by the fuzzing thread for the inputs that select it.
class MemoryBundleProvider : public vopa_core::RlBundleProvider {
 public:
  std::optional<std::string> GetSecret(const std::string&, const std::string&, std::string&) override {
    return text;
  }
  std::string text;
};

// Lives for the whole process and is used by the fuzzing thread only: the directory the inputs are
// written to and the provider that serves them.
struct Harness {
  vopa_core::testing::TempDir dir{"vopa_fuzz_yaml"};
  std::shared_ptr<MemoryBundleProvider> provider = std::make_shared<MemoryBundleProvider>();
};

Harness& Shared() {
  static Harness harness;
  return harness;
}

enum Reader : uint8_t { kRobot = 0, kActions = 1, kRunner = 2, kRlRunnerOnDisk = 3 };

const char* FileName(Reader reader) {
  switch (reader) {
    case kRobot:
      return "robot.yaml";
    case kActions:
      return "action_setting.yaml";
    case kRunner:
    case kRlRunnerOnDisk:
      break;
  }
  return "walk_run.yaml";
}

void Parse(Reader reader, const std::string& path) {
  switch (reader) {
    case kRobot: {
      const float rate = ConfigParser::ParseRobotConfig(path).joint_command_publish_frequency;
      // The control loop and publisher periods derive from it.
      if (!std::isfinite(rate) || rate <= 0.0f) __builtin_trap();
      break;
    }
    case kActions:
      ConfigParser::ParseActionSetting(path);
      break;
    case kRunner:
    case kRlRunnerOnDisk:
      ConfigParser::ParseRunnerConfig(path);
      break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  spdlog::set_level(spdlog::level::off);
  ConfigParser::SetBundlePath("/opt/vopa/rl/r9x_rl_bundle.enc");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Harness& h = Shared();
  const uint8_t selector = data[size - 1];
  const std::string text(reinterpret_cast<const char*>(data), size - 1);
  const Reader reader = static_cast<Reader>(selector & 3);
  const bool from_bundle = (selector & 4) != 0;

  const std::string name = FileName(reader);
  std::string path;
  if (from_bundle) {
    h.provider->text = text;
    ConfigParser::SetBundleProvider(h.provider);
    path = h.dir.Join("rl/" + name);
  } else {
    ConfigParser::SetBundleProvider(nullptr);
    path = h.dir.Write(reader == kRlRunnerOnDisk ? "rl/" + name : name, text);
  }
  try {
    Parse(reader, path);
  } catch (const std::exception&) {
    // Refused input: the readers throw for a bad file, which is not a finding.
  }
  return 0;
}
