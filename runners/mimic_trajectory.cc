#include "runners/mimic_trajectory.h"

#include <cmath>
#include <stdexcept>

#include "config/regular_file.h"

namespace vopa_core {

float ParseTrajectoryField(const std::string& field) {
  // std::stof has exactly the prefix, white-space and range rules of the
  // format; only non-finite values need refusing on top.
  const float value = std::stof(field);
  if (!std::isfinite(value)) throw std::invalid_argument("non-finite trajectory value: " + field);
  return value;
}

namespace {

// Converts the fields of one line into `row` (cleared first).
void ParseRow(std::string_view line, std::string& field, std::vector<float>& row) {
  row.clear();
  std::size_t begin = 0;
  while (begin <= line.size()) {
    std::size_t end = line.find(',', begin);
    const bool last = end == std::string_view::npos;
    if (last) end = line.size();
    // The piece after a final comma is no field.
    if (last && begin == line.size() && begin != 0) break;
    field.assign(line.data() + begin, end - begin);
    row.push_back(ParseTrajectoryField(field));
    if (last) break;
    begin = end + 1;
  }
}

}  // namespace

MimicTrajectory ParseMimicTrajectory(std::string_view text) {
  MimicTrajectory out;
  std::string field;
  std::vector<float> row;
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    begin = end + 1;
    if (line.empty()) continue;
    ParseRow(line, field, row);
    if (row.size() < static_cast<std::size_t>(MimicTrajectory::kRowValues)) continue;
    const auto first = row.begin();
    out.joint_pos.insert(out.joint_pos.end(), first, first + MimicTrajectory::kJoints);
    out.joint_vel.insert(out.joint_vel.end(), first + MimicTrajectory::kJoints,
                         first + 2 * MimicTrajectory::kJoints);
    out.root_quat.insert(out.root_quat.end(), first + 2 * MimicTrajectory::kJoints,
                         first + MimicTrajectory::kRowValues);
    ++out.num_frames;
  }
  return out;
}

bool ReadTrajectoryText(const std::string& path, std::string& text) {
  std::string reason;
  return ReadRegularFile(path, RegularFileOptions{kMaxTextFileBytes}, text, reason);
}

}  // namespace vopa_core
