/*
 * Checks the parser that turns comma-separated text into trajectory frames, and the reader that
 * loads such text from disk. A table of texts pins which rows become a frame, which are dropped
 * silently and which make the whole parse throw. A second test feeds rows whose values equal their
 * column numbers, so each output array reveals the columns it was cut from. The last test gives
 * the reader paths that are missing or not regular files, then one real file.
 */
#include "runners/mimic_trajectory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/test_util/temp_dir.h"

namespace vopa_core {
namespace {

// `count` numbers 0, 1, 2, ... scaled by `scale`, comma-separated.
std::string Row(int count, float scale = 1.0f) {
  std::string row;
  // std::to_string writes six decimals, which is exact for the whole numbers used here, so the
  // tests can compare parsed floats with EXPECT_EQ.
  for (int i = 0; i < count; ++i) row += (i ? "," : "") + std::to_string(static_cast<float>(i) * scale);
  return row;
}

enum class Outcome { kFrames, kInvalidArgument, kOutOfRange };

// `frames` is compared only for kFrames; the throwing cases leave it 0.
struct TextCase {
  const char* label;
  std::string text;
  Outcome outcome;
  int frames;
};

TEST(MimicTrajectoryTest, RowsAndFields) {
  const std::vector<TextCase> cases = {
      {"48 numbers", Row(48) + "\n", Outcome::kFrames, 1},
      {"47 numbers are skipped", Row(47) + "\n", Outcome::kFrames, 0},
      {"50 numbers, the last two ignored", Row(50) + "\n", Outcome::kFrames, 1},
      {"trailing comma", Row(48) + ",\n", Outcome::kFrames, 1},
      {"47 numbers and a trailing comma", Row(47) + ",\n", Outcome::kFrames, 0},
      {"no final line feed", Row(48) + "\n" + Row(48), Outcome::kFrames, 2},
      {"carriage returns and empty lines", Row(48) + "\r\n\n\n" + Row(48) + "\r\n", Outcome::kFrames, 2},
      {"leading blanks and suffixes", " 1.5abc," + Row(47) + "\n", Outcome::kFrames, 1},
      {"empty text", "", Outcome::kFrames, 0},
      {"adjacent commas", Row(20) + ",," + Row(30) + "\n", Outcome::kInvalidArgument, 0},
      {"lone comma", ",\n", Outcome::kInvalidArgument, 0},
      {"two trailing commas", Row(48) + ",,\n", Outcome::kInvalidArgument, 0},
      {"header", "pos0,pos1\n" + Row(48) + "\n", Outcome::kInvalidArgument, 0},
      {"line of blanks", Row(48) + "\n   \n", Outcome::kInvalidArgument, 0},
      {"bad field in a short row", "1,x\n", Outcome::kInvalidArgument, 0},
      {"bad field after the 48th", Row(48) + ",word\n", Outcome::kInvalidArgument, 0},
      {"nan", Row(47) + ",nan\n", Outcome::kInvalidArgument, 0},
      {"inf", "-inf," + Row(47) + "\n", Outcome::kInvalidArgument, 0},
      {"beyond the float range", "1e39," + Row(47) + "\n", Outcome::kOutOfRange, 0},
      {"too small for a float", "1e-50," + Row(47) + "\n", Outcome::kOutOfRange, 0},
  };
  for (const TextCase& c : cases) {
    switch (c.outcome) {
      case Outcome::kFrames: {
        const MimicTrajectory t = ParseMimicTrajectory(c.text);
        EXPECT_EQ(t.num_frames, c.frames) << c.label;
        // Each frame appends 22 values here, so two frames give 44; a dropped row must leave no
        // partial values behind.
        EXPECT_EQ(t.joint_pos.size(), 22u * c.frames) << c.label;
        EXPECT_EQ(t.joint_vel.size(), 22u * c.frames) << c.label;
        EXPECT_EQ(t.root_quat.size(), 4u * c.frames) << c.label;
        break;
      }
      case Outcome::kInvalidArgument:
        EXPECT_THROW(ParseMimicTrajectory(c.text), std::invalid_argument) << c.label;
        break;
      case Outcome::kOutOfRange:
        EXPECT_THROW(ParseMimicTrajectory(c.text), std::out_of_range) << c.label;
        break;
    }
  }
}

TEST(MimicTrajectoryTest, ColumnsSplitIntoPositionsVelocitiesAndRootQuaternion) {
  // The first row has two surplus numbers and the second a trailing comma; if either counted as
  // data, the second frame's values would shift.
  const MimicTrajectory t = ParseMimicTrajectory(Row(50) + "\n" + Row(48, -1.0f) + ",\n");
  // Fatal on mismatch, because the second frame's indices below would otherwise read past the
  // vectors.
  ASSERT_EQ(t.num_frames, 2);
  EXPECT_EQ(t.joint_pos[0], 0.0f);
  EXPECT_EQ(t.joint_pos[21], 21.0f);
  EXPECT_EQ(t.joint_vel[0], 22.0f);
  EXPECT_EQ(t.joint_vel[21], 43.0f);
  EXPECT_EQ(t.root_quat[0], 44.0f);
  EXPECT_EQ(t.root_quat[3], 47.0f);
  // Frames lie back to back, so joint 5 of frame 1 is at 22 + 5. Its velocity comes from column 22
  // + 5 = 27, negated by the scale.
  EXPECT_EQ(t.joint_pos[22 + 5], -5.0f);
  EXPECT_EQ(t.joint_vel[22 + 5], -27.0f);
  EXPECT_EQ(t.root_quat[4 + 2], -46.0f);
  // Leading blanks are skipped and the carriage return is an ignored suffix.
  EXPECT_EQ(ParseTrajectoryField(" \t-2.5e-3\r"), -2.5e-3f);
}

TEST(MimicTrajectoryTest, ReadingAFile) {
  testing::TempDir dir("vopa_traj");
  std::string text;
  EXPECT_FALSE(ReadTrajectoryText(dir.Join("missing.csv"), text));
  // A FIFO in the trajectory's place is refused at once instead of blocking the runner's creation.
  const std::string fifo = dir.Join("fifo.csv");
  // Nothing opens the write end, so a plain blocking open for reading would hang the test here.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_FALSE(ReadTrajectoryText(fifo, text));
  EXPECT_FALSE(ReadTrajectoryText(dir.Path(), text));
  EXPECT_TRUE(ReadTrajectoryText(dir.Write("t.csv", "1,2\n3"), text));
  // The text comes back byte for byte, with no line feed added.
  EXPECT_EQ(text, "1,2\n3");
}

}  // namespace
}  // namespace vopa_core
