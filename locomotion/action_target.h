// The joint target of one policy action during the transition blend:
// default + scale·((1 − r)·start + r·action), start = (pre − default)/scale,
// moving linearly from the pose at activation (r = 0) to the policy's target
// default + scale·action (r = 1). Shared by the walking runners; pure,
// header-only.
#pragma once

#include <cmath>

namespace vopa_core {

// The start term is 0 for |scale| ≤ 1e-6, as in the base's bumpless start, so
// a negative scale starts from the activation pose like a positive one.
inline float ActionTarget(float default_pos, float scale, float pre, float action, float ratio) {
  const float start = std::fabs(scale) > 1e-6f ? (pre - default_pos) / scale : 0.0f;
  return default_pos + scale * ((1.0f - ratio) * start + ratio * action);
}

// A target the runner sets itself (an arm swing, a held default) during the
// same blend: pre at r = 0, goal at r = 1.
inline float BlendedTarget(float pre, float goal, float ratio) { return pre + ratio * (goal - pre); }

}  // namespace vopa_core
