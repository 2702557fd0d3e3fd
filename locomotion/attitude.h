// Attitude maths shared by the policy and posture runners: the IMU mounting
// correction, roll/pitch/yaw of a corrected orientation, and the projected
// gravity direction. Quaternions are (w, x, y, z), scalar first, Hamilton
// product; single precision like the rest of the per-tick path. Pure
// functions, no allocation.
//
// A quaternion of (near) zero norm is no orientation (IsOrientation); any
// other stands for the attitude of its unit quaternion, so every helper that
// reads an attitude gives the same answer whatever the norm of its argument.
// A caller holds a non-orientation back (the runners keep the last usable
// one); given one anyway, the helpers use its components as they stand.
#pragma once

#include "core/robot_types.h"

namespace vopa_core {

using Quaternion = ImuState::Quaternion;

struct Euler {
  float roll = 0.0f;
  float pitch = 0.0f;
  float yaw = 0.0f;
};

// a ⊗ b.
Quaternion HamiltonProduct(const Quaternion& a, const Quaternion& b);

// Qy(pitch_offset) ⊗ Qx(roll_offset) = (cr·cp, sr·cp, cr·sp, −sr·sp) with the
// cosines and sines of the half offsets.
Quaternion MountingOffset(float roll_offset, float pitch_offset);

// q' = (Qy(pitch_offset) ⊗ Qx(roll_offset)) ⊗ q: the offset is composed before
// the measured orientation. The offset is a unit quaternion, so q' keeps the
// norm of q.
Quaternion MountingCorrected(const Quaternion& q, float roll_offset, float pitch_offset);

// roll = atan2(2(wx + yz), 1 − 2(x² + y²)), pitch = asin(2(wy − xz)) with the
// argument clamped to [−1, 1], yaw = atan2(2(wz + xy), 1 − 2(y² + z²)), from
// the unit quaternion of q.
Euler EulerFromQuaternion(const Quaternion& q);

// Roll, pitch and yaw of the mounting-corrected orientation of `q`.
Euler CorrectedEuler(const Quaternion& q, float roll_offset, float pitch_offset);

// G(q) = (2(wy − xz), −2(wx + yz), 2(x² + y²) − 1) of the unit quaternion of
// q: the downward unit vector (0, 0, −1) seen in the body frame of `q`.
ImuState::Vector3 GravityDirection(const Quaternion& q);

// −(2(x·z − w·y), 2(y·z + w·x), w² − x² − y² + z²) of the unit quaternion of
// q: the projected gravity of the policy observations (GravityDirection in
// the form the policies were trained with).
ImuState::Vector3 ProjectedGravity(const Quaternion& q);

// Norms below this are no orientation: an IMU without an attitude estimate
// reports (0, 0, 0, 0), and a norm this small carries no direction.
inline constexpr float kMinOrientationNorm = 1e-6f;

// Every component finite and the norm at least kMinOrientationNorm. The norm
// is formed in double precision, so components near the float limits are no
// trouble.
bool IsOrientation(const Quaternion& q);

// The unit quaternion of q when it is an orientation, else q unchanged.
Quaternion NormalizedIfPossible(const Quaternion& q);

// Angle in degrees between the body z-axis of `q` and the vertical: 0 upright,
// 90 lying on a side, 180 upside down. With c = 1 − 2(w² + z²) of the unit
// quaternion, clamped to [−1, 1] against rounding, it is 180° − acos(c),
// computed as acos(−c) so that upright gives exactly 0.
float TiltDegrees(const Quaternion& q);

}  // namespace vopa_core
