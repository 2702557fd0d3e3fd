// Reader of the StandUpConfig section of a runner file: phase durations, final pose and gains, the
// first-phase joint targets and the optional motion-imitation block with its gravity guard.
#include <string>

#include "config/runner_config_sections.h"

namespace vopa_core {
namespace runner_yaml {
namespace {

using RC = RunnerConfig;

constexpr KeyRow<RC> kStandUpKeys[] = {
    FloatKey("first_phase_duration", &RC::first_phase_duration, 2.0),
    FloatKey("duration_to_default_pos", &RC::duration_to_default_pos, 3.0),
    FloatListKey("default_pos", &RC::default_pos),
    FloatListKey("kps", &RC::stand_up_kps),
    FloatListKey("kds", &RC::stand_up_kds),
};

// The flat form's switch; the face-up form is switched on by its mere presence.
constexpr KeyRow<RC> kMimicSwitchKeys[] = {
    BoolKey("enabled", &RC::mimic_enabled, false),
};

constexpr KeyRow<RC> kImitationHeadKeys[] = {
    PathKey("model_path", &RC::mimic_model_path),
    PathKey("trajectory_path", &RC::mimic_trajectory_path),
    FloatKey("dt", &RC::mimic_dt, 0.02),
    FloatKey("action_scale", &RC::mimic_action_scale, 0.25),
};

// `transition_window_duration` is the alternative spelling; `transition_window` wins when both exist.
constexpr KeyRow<RC> kWindowKeys[] = {
    FloatKey("transition_window", &RC::mimic_transition_window, 0.4),
};
constexpr KeyRow<RC> kAlternativeWindowKeys[] = {
    FloatKey("transition_window_duration", &RC::mimic_transition_window, 0.4),
};

constexpr KeyRow<RC> kImitationListKeys[] = {
    FloatListKey("kps", &RC::mimic_kps),
    FloatListKey("kds", &RC::mimic_kds),
    FloatListKey("default_dof_pos", &RC::mimic_default_dof_pos),
};

constexpr KeyRow<RC> kGravityGuardKeys[] = {
    BoolKey("enable", &RC::gravity_guard_enable, false),
    PathKey("path", &RC::gravity_guard_path),
    FloatKey("threshold_deg", &RC::gravity_guard_threshold_deg, 30.0),
    IntKey("count_threshold", &RC::gravity_guard_count_threshold, 1),
    StringKey("target_action", &RC::gravity_guard_target_action, "DAMPING_DEFAULT"),
};

// Elements lacking a name or a position are skipped; the values of a complete element are read strictly,
// so a target the routine could not drive to stops the parse. A later element of the same name wins.
void ReadFirstPhaseJointPos(const YAML::Node& section, RunnerConfig& config) {
  if (!Has(section, "first_phase_joint_pos")) return;
  const YAML::Node targets = section["first_phase_joint_pos"];
  if (!targets.IsSequence()) return;
  for (const auto& element : targets) {
    if (!Has(element, "name") || !Has(element, "position")) continue;
    const std::string name = element["name"].as<std::string>();
    config.first_phase_joint_pos[name] = element["position"].as<float>();
  }
}

void ReadImitationBlock(const YAML::Node& block, const SectionContext& context, RunnerConfig& config) {
  ReadKeys(block, kImitationHeadKeys, config, context);
  // With neither key the window key's fallback applies.
  if (Has(block, "transition_window") || !Has(block, "transition_window_duration")) {
    ReadKeys(block, kWindowKeys, config, context);
  } else {
    ReadKeys(block, kAlternativeWindowKeys, config, context);
  }
  ReadKeys(block, kImitationListKeys, config, context);
  ReadBlockIfPresent(block, "gravity_guard", kGravityGuardKeys, config, context);
}

// Two forms: `enabled` with the settings directly in `mimic` (always this form when `enabled` exists,
// even false), or the settings inside `mimic.face_up`, whose presence alone turns imitation on.
void ReadMimic(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  if (!Has(section, "mimic")) return;
  const YAML::Node mimic = section["mimic"];
  if (Has(mimic, "enabled")) {
    ReadKeys(mimic, kMimicSwitchKeys, config, context);
    if (config.mimic_enabled) ReadImitationBlock(mimic, context, config);
  } else if (Has(mimic, "face_up")) {
    config.mimic_enabled = true;
    ReadImitationBlock(mimic["face_up"], context, config);
  }
}

}  // namespace

void ApplyStandUpConfig(const YAML::Node& section, const SectionContext& context, RunnerConfig& config) {
  ReadKeys(section, kStandUpKeys, config, context);
  ReadFirstPhaseJointPos(section, config);
  ReadMimic(section, context, config);
}

}  // namespace runner_yaml
}  // namespace vopa_core
