#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace vopa_core {

// One runner of an action slot: which runner to build and the file that configures it.
struct ActionRunnerEntry {
  std::string name;
  std::string cfg_path;
};

// One slot of an action. Consumers use the first slot and its first runner; `period_ms` and `priority`
// are carried but read by nothing.
struct ActionSlotConfig {
  std::vector<ActionRunnerEntry> runners;
  int32_t period_ms = 2;
  int32_t priority = 0;
  std::string pre_action;
  std::string next_action;
};

// The action table of action_setting.yaml: every action name mapped to its slots, the resident and the
// transition actions apart. Read once by `Core` initialisation on the main thread, then owned by the
// action manager.
struct ActionSetting {
  std::map<std::string, std::vector<ActionSlotConfig>> resident_actions;
  std::map<std::string, std::vector<ActionSlotConfig>> transition_actions;
};

}  // namespace vopa_core
