// Fuzzes the parser of the stand-up imitation phase's reference trajectory (comma-separated rows of at
// least 48 numbers). The input is the file's text. A field that is not a number, not finite or out of the
// float range is refused by an exception, which is not a finding; otherwise every frame must be complete
// (22 positions, 22 velocities, 4 quaternion values) and every value finite, since each one becomes a joint
// target.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>
#include <vector>

#include "runners/mimic_trajectory.h"

namespace {

bool AllFinite(const std::vector<float>& values) {
  for (const float v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vopa_core::MimicTrajectory;
  MimicTrajectory trajectory;
  try {
    trajectory = vopa_core::ParseMimicTrajectory(std::string_view(reinterpret_cast<const char*>(data), size));
  } catch (const std::exception&) {
    return 0;
  }
  const auto frames = static_cast<std::size_t>(trajectory.num_frames);
  if (trajectory.num_frames < 0 || trajectory.joint_pos.size() != frames * MimicTrajectory::kJoints ||
      trajectory.joint_vel.size() != frames * MimicTrajectory::kJoints ||
      trajectory.root_quat.size() != frames * MimicTrajectory::kQuatValues ||
      !AllFinite(trajectory.joint_pos) || !AllFinite(trajectory.joint_vel) ||
      !AllFinite(trajectory.root_quat)) {
    __builtin_trap();
  }
  return 0;
}
