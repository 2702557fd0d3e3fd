#include "locomotion/attitude.h"

#include <algorithm>
#include <cmath>

namespace vopa_core {

Quaternion HamiltonProduct(const Quaternion& a, const Quaternion& b) {
  Quaternion r;
  r.w = a.w * b.w - a.x * b.x - a.y * b.y - a.z * b.z;
  r.x = a.w * b.x + a.x * b.w + a.y * b.z - a.z * b.y;
  r.y = a.w * b.y - a.x * b.z + a.y * b.w + a.z * b.x;
  r.z = a.w * b.z + a.x * b.y - a.y * b.x + a.z * b.w;
  return r;
}

Quaternion MountingOffset(float roll_offset, float pitch_offset) {
  const float cr = std::cos(roll_offset * 0.5f);
  const float sr = std::sin(roll_offset * 0.5f);
  const float cp = std::cos(pitch_offset * 0.5f);
  const float sp = std::sin(pitch_offset * 0.5f);
  Quaternion k;
  k.w = cr * cp;
  k.x = sr * cp;
  k.y = cr * sp;
  k.z = -sr * sp;
  return k;
}

Quaternion MountingCorrected(const Quaternion& q, float roll_offset, float pitch_offset) {
  return HamiltonProduct(MountingOffset(roll_offset, pitch_offset), q);
}

Euler EulerFromQuaternion(const Quaternion& q) {
  Euler e;
  e.roll = std::atan2(2.0f * (q.w * q.x + q.y * q.z), 1.0f - 2.0f * (q.x * q.x + q.y * q.y));
  e.pitch = std::asin(std::clamp(2.0f * (q.w * q.y - q.x * q.z), -1.0f, 1.0f));
  e.yaw = std::atan2(2.0f * (q.w * q.z + q.x * q.y), 1.0f - 2.0f * (q.y * q.y + q.z * q.z));
  return e;
}

Euler CorrectedEuler(const Quaternion& q, float roll_offset, float pitch_offset) {
  return EulerFromQuaternion(MountingCorrected(q, roll_offset, pitch_offset));
}

ImuState::Vector3 GravityDirection(const Quaternion& q) {
  ImuState::Vector3 g;
  g.x = 2.0f * (q.w * q.y - q.x * q.z);
  g.y = -2.0f * (q.w * q.x + q.y * q.z);
  g.z = 2.0f * (q.x * q.x + q.y * q.y) - 1.0f;
  return g;
}

ImuState::Vector3 ProjectedGravity(const Quaternion& q) {
  ImuState::Vector3 g;
  g.x = -2.0f * (q.x * q.z - q.w * q.y);
  g.y = -2.0f * (q.y * q.z + q.w * q.x);
  g.z = -(q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z);
  return g;
}

Quaternion NormalizedIfPossible(const Quaternion& q) {
  const float n = std::sqrt(q.w * q.w + q.x * q.x + q.y * q.y + q.z * q.z);
  if (!(n > 1e-8f)) return q;
  return Quaternion{q.w / n, q.x / n, q.y / n, q.z / n};
}

float TiltDegrees(const Quaternion& q) {
  const float c = std::clamp(1.0f - 2.0f * (q.w * q.w + q.z * q.z), -1.0f, 1.0f);
  return std::acos(-c) * (180.0f / 3.14159265f);
}

}  // namespace vopa_core
