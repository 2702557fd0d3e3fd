#include "locomotion/attitude.h"

#include <algorithm>
#include <cmath>

namespace vopa_core {

namespace {

double Norm(const Quaternion& q) {
  const double w = q.w, x = q.x, y = q.y, z = q.z;
  return std::sqrt(w * w + x * x + y * y + z * z);
}

// The components in double precision with 1/|q|², so each helper reads the
// attitude of the unit quaternion without rounding the components first. A
// non-orientation is read as it stands (1/|q|² taken as 1).
struct Components {
  explicit Components(const Quaternion& q) : w(q.w), x(q.x), y(q.y), z(q.z) {
    if (IsOrientation(q)) inv_n2 = 1.0 / (w * w + x * x + y * y + z * z);
  }
  double w, x, y, z;
  double inv_n2 = 1.0;
};

}  // namespace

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

Euler EulerFromQuaternion(const Quaternion& raw) {
  // The unnormalised forms divided by the squared norm: exact for any norm,
  // and at a pitch of ±90° free of the rounding of normalised components.
  const Components q(raw);
  Euler e;
  e.roll = static_cast<float>(
      std::atan2(2.0 * (q.w * q.x + q.y * q.z), q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z));
  e.pitch = static_cast<float>(std::asin(std::clamp(2.0 * (q.w * q.y - q.x * q.z) * q.inv_n2, -1.0, 1.0)));
  e.yaw = static_cast<float>(
      std::atan2(2.0 * (q.w * q.z + q.x * q.y), q.w * q.w + q.x * q.x - q.y * q.y - q.z * q.z));
  return e;
}

Euler CorrectedEuler(const Quaternion& q, float roll_offset, float pitch_offset) {
  return EulerFromQuaternion(MountingCorrected(q, roll_offset, pitch_offset));
}

ImuState::Vector3 GravityDirection(const Quaternion& raw) {
  const Components q(raw);
  ImuState::Vector3 g;
  g.x = static_cast<float>(2.0 * (q.w * q.y - q.x * q.z) * q.inv_n2);
  g.y = static_cast<float>(-2.0 * (q.w * q.x + q.y * q.z) * q.inv_n2);
  g.z = static_cast<float>((q.x * q.x + q.y * q.y - q.w * q.w - q.z * q.z) * q.inv_n2);
  return g;
}

ImuState::Vector3 ProjectedGravity(const Quaternion& raw) {
  const Components q(raw);
  ImuState::Vector3 g;
  g.x = static_cast<float>(-2.0 * (q.x * q.z - q.w * q.y) * q.inv_n2);
  g.y = static_cast<float>(-2.0 * (q.y * q.z + q.w * q.x) * q.inv_n2);
  g.z = static_cast<float>(-(q.w * q.w - q.x * q.x - q.y * q.y + q.z * q.z) * q.inv_n2);
  return g;
}

bool IsOrientation(const Quaternion& q) {
  // A NaN component makes the norm NaN and an infinite one infinite.
  const double n = Norm(q);
  return std::isfinite(n) && n >= static_cast<double>(kMinOrientationNorm);
}

Quaternion NormalizedIfPossible(const Quaternion& q) {
  if (!IsOrientation(q)) return q;
  const double n = Norm(q);
  return Quaternion{static_cast<float>(q.w / n), static_cast<float>(q.x / n), static_cast<float>(q.y / n),
                    static_cast<float>(q.z / n)};
}

float TiltDegrees(const Quaternion& raw) {
  // c = 1 − 2(w² + z²) of the unit quaternion.
  const Components q(raw);
  const double c = std::clamp((q.x * q.x + q.y * q.y - q.w * q.w - q.z * q.z) * q.inv_n2, -1.0, 1.0);
  return static_cast<float>(std::acos(-c) * (180.0 / 3.14159265358979323846));
}

}  // namespace vopa_core
