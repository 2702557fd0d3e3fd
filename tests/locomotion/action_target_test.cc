/*
 * Checks ActionTarget against joint targets worked out by hand for several scales and blend
 * ratios.
 */
#include "locomotion/action_target.h"

#include <gtest/gtest.h>

namespace vopa_core {
namespace {

TEST(ActionTargetTest, BlendFromActivationPoseToPolicyTarget) {
  struct Case {
    const char* name;
    float def, scale, pre, action, ratio;
    float expected;
  };
  // Halfway, the start 0.4 and the policy target 0.1 + 0.5·2 = 1.1 average to 0.75. With scale 0
  // the blend drops out: ratio 0.3 gives the default 0.1, not a mix with 0.4.
  const Case cases[] = {
      {"r = 0 holds the activation pose", 0.1f, 0.5f, 0.4f, 2.0f, 0.0f, 0.4f},
      {"r = 1 is default + scale·action", 0.1f, 0.5f, 0.4f, 2.0f, 1.0f, 1.1f},
      {"halfway", 0.1f, 0.5f, 0.4f, 2.0f, 0.5f, 0.75f},
      {"scale 0 stays at default", 0.1f, 0.0f, 0.4f, 2.0f, 0.3f, 0.1f},
      {"negative scale keeps its start term", 0.1f, -0.5f, 0.4f, 2.0f, 0.0f, 0.4f},
      {"negative scale halfway", 0.1f, -0.5f, 0.4f, 2.0f, 0.5f, -0.25f},
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(ActionTarget(c.def, c.scale, c.pre, c.action, c.ratio), c.expected, 1e-6f) << c.name;
  }
}

}  // namespace
}  // namespace vopa_core
