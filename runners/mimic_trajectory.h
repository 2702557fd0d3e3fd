// The reference trajectory of the stand-up imitation phase: a text file with
// one frame per line, comma-separated decimal numbers, no header. Columns 0–21
// are the joint positions of command joints 0–21, 22–43 their velocities and
// 44–47 the root orientation quaternion w, x, y, z. Numbers after the 48th are
// ignored and rows of fewer than 48 are skipped.
//
// Parsing is a pure function of the text, so it can be tested and fuzzed
// without files; reading is a separate step. Called while the stand-up runner
// is configured at start-up, on the main thread, never during a phase.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vopa_core {

struct MimicTrajectory {
  static constexpr int kJoints = 22;
  static constexpr int kQuatValues = 4;
  // Numbers a row needs to become a frame.
  static constexpr int kRowValues = 2 * kJoints + kQuatValues;

  std::vector<float> joint_pos;  // kJoints per frame, frame-major
  std::vector<float> joint_vel;  // kJoints per frame, frame-major
  std::vector<float> root_quat;  // w, x, y, z per frame
  int num_frames = 0;
};

// One field as the file format reads it: leading white space skipped, the
// longest numeric prefix converted, anything after it ignored (so a carriage
// return before the line feed is harmless). Throws std::invalid_argument for a
// field without a numeric prefix (empty, a word, blanks) and for "nan" or
// "inf", which must never reach a joint target; std::out_of_range for a value
// beyond the float range or a non-zero value too small for a float.
float ParseTrajectoryField(const std::string& field);

// Parses the whole text. Lines are separated by '\n' and empty ones skipped;
// fields are separated by commas, a comma at the end of a line adds no field,
// two adjacent commas make an empty field. Every field is converted, also in
// rows that are then skipped as too short. Throws as ParseTrajectoryField.
MimicTrajectory ParseMimicTrajectory(std::string_view text);

// The whole content of the file at `path` into `text`; false when it cannot be
// opened or read or is not a regular file (a FIFO there must not block).
bool ReadTrajectoryText(const std::string& path, std::string& text);

}  // namespace vopa_core
