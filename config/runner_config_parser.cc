// ConfigParser::ParseRunnerConfig: the frame of a runner file (base directory, section order, closing
// line) and the readers of its first two sections, BaseConfig and ACConfig.
#include <spdlog/spdlog.h>

#include <filesystem>
#include <string>

#include "config/config_parser.h"
#include "config/runner_config_reader.h"
#include "config/runner_config_sections.h"

namespace vopa_core {
namespace runner_yaml {
namespace {

using RC = RunnerConfig;

constexpr KeyRow<RC> kBaseKeys[] = {
    StringKey("model_type", &RC::model_type, "Walk"),
    BoolKey("use_debug", &RC::use_debug, false),
    FloatKey("dt", &RC::dt, 0.002),
    FloatKey("policy_dt", &RC::policy_dt, 0.02),
    IntKey("obs_nums", &RC::obs_nums, 0),
    IntKey("q_nums", &RC::q_nums, 0),
    IntKey("action_nums", &RC::action_nums, 0),
    StringListKey("seq", &RC::seq),
    StringListKey("action_seq", &RC::action_seq),
    FloatListKey("action_scale", &RC::action_scale),
    FloatKey("imu_roll_offset", &RC::imu_roll_offset, 0.0),
    FloatKey("imu_pitch_offset", &RC::imu_pitch_offset, 0.0),
};

constexpr KeyRow<RC> kPolicyKeys[] = {
    StringKey("type", &RC::policy_type, "onnx"),
    StringKey("device", &RC::policy_device, "cpu"),
    PathKey("path", &RC::policy_path),
};

// Read after the policy block: the read order only decides which error surfaces first.
constexpr KeyRow<RC> kBaseTailKeys[] = {
    PathKey("urdf_path", &RC::urdf_path),
};

constexpr KeyRow<RC> kInferKeys[] = {
    IntKey("frame_stack", &RC::frame_stack, 5),
};

constexpr KeyRow<RC> kClipsKeys[] = {
    BoundFloatKey("obs_clip", &RC::obs_clip, 18.0),
    BoundFloatKey("action_clip", &RC::action_clip, 18.0),
};

constexpr KeyRow<RC> kReductionKeys[] = {
    FloatKey("wheel_reduction", &RC::wheel_reduction, 0.25),
    FloatKey("hip_reduction", &RC::hip_reduction, 0.5),
};

constexpr KeyRow<RobotGains> kRobotKeys[] = {
    FloatListKey("kps", &RobotGains::kps),
    FloatListKey("kds", &RobotGains::kds),
    FloatListKey("default_dof_pos", &RobotGains::default_dof_pos),
    FloatKey("default_kp", &RobotGains::default_kp, 30.0),
    FloatKey("default_kd", &RobotGains::default_kd, 1.0),
};

constexpr KeyRow<RC> kActionKeys[] = {
    FloatListKey("activation", &RC::activation, Presence::kWhenPresent),
};

using SectionReader = void (*)(const YAML::Node&, const SectionContext&, RunnerConfig&);

struct Section {
  const char* name;
  SectionReader read;
};

// Applied in this order; a field several sections write keeps the last present section's value.
constexpr Section kSections[] = {
    {"BaseConfig", &ApplyBaseConfig},       {"ACConfig", &ApplyAcConfig},
    {"WalkConfig", &ApplyWalkConfig},       {"WbcConfig", &ApplyWbcConfig},
    {"TerrainConfig", &ApplyTerrainConfig}, {"StandUpConfig", &ApplyStandUpConfig},
};

// File paths inside a runner file are anchored at the file's directory, or at its parent when the
// file lies in an rl directory (bundle files sit one level below the configuration they belong to).
std::string RunnerBaseDir(const std::string& path) {
  const std::filesystem::path parent = std::filesystem::path(path).parent_path();
  if (parent.filename() == "rl") return parent.parent_path().string();
  return parent.string();
}

}  // namespace

void ApplyBaseConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  ReadKeys(section, kBaseKeys, config, context);
  ReadBlockIfPresent(section, "policy", kPolicyKeys, config, context);
  ReadKeys(section, kBaseTailKeys, config, context);
}

void ApplyAcConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  ReadBlock(section, "infer", kInferKeys, config, context);
  ReadBlockIfPresent(section, "clips", kClipsKeys, config, context);
  ReadBlockIfPresent(section, "reduction", kReductionKeys, config, context);
  ReadBlockIfPresent(section, "robot", kRobotKeys, config.robot, context);
  ReadBlockIfPresent(section, "action", kActionKeys, config, context);
}

}  // namespace runner_yaml

RunnerConfig ConfigParser::ParseRunnerConfig(const std::string& path) {
  const runner_yaml::SectionContext context{runner_yaml::RunnerBaseDir(path)};
  // The path is already complete (absolute, or relative to the working directory): anchoring it at its
  // own base directory as well would read config/config/walk.yaml for config/walk.yaml.
  const YAML::Node document = LoadYamlNode(path, "");

  RunnerConfig config;
  for (const runner_yaml::Section& section : runner_yaml::kSections) {
    if (runner_yaml::Has(document, section.name)) section.read(document[section.name], context, config);
  }

  spdlog::info("[Config] Runner: type={}, obs={}, action={}, frame_stack={}", config.model_type,
               config.obs_nums, config.action_nums, config.frame_stack);
  return config;
}

}  // namespace vopa_core
