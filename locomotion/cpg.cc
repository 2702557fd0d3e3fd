#include "locomotion/cpg.h"

#include <spdlog/spdlog.h>

#include <cmath>
#include <cstring>

#include "core/tick_helpers.h"

namespace vopa_core {
namespace {

bool AllFinite(const float (&v)[4]) {
  for (float e : v) {
    if (!std::isfinite(e)) return false;
  }
  return true;
}

}  // namespace

CPG::CPG()
    : x{0.0f, 1.0f, 1.0f, 0.0f},
      x_dot{0.0f, 0.0f, 0.0f, 0.0f},
      x_last{0.0f, 0.0f, 0.0f, 0.0f},
      phase{0.0f, 0.0f},
      r2{0.0f, 0.0f},
      dt(0.0f),
      mu(1.0f),
      alpha(50.0f),
      gamma(50.0f),
      b(50.0f),
      beta_table{0.75f, 0.5f, 0.5f, 0.4f},
      coupling_table{1.0f, 1.0f, 1.0f, 1.0f},
      t_table{0.6f, 0.6f, 0.5f, 0.3f},
      offset_table{{0.0f, kPi}, {0.0f, kPi}, {0.0f, kPi}, {0.0f, 0.0f}},
      target_gait(0),
      current_gait(0),
      loaded_gait(0),
      beta(0.0f),
      coupling(0.0f),
      t(0.0f),
      offset{0.0f, 0.0f},
      r_mat{},
      a_mat{},
      stand(true),
      need_stand(true) {}

void CPG::LoadRow(int gait) {
  beta = beta_table[gait];
  coupling = coupling_table[gait];
  t = t_table[gait];
  offset[0] = offset_table[gait][0];
  offset[1] = offset_table[gait][1];
}

void CPG::PlaceOnPhases() {
  x[0] = std::cos(phase[0]);
  x[1] = std::sin(phase[0]);
  x[2] = std::cos(phase[1]);
  x[3] = std::sin(phase[1]);
}

void CPG::LoadWithPhases(int gait) {
  target_gait = current_gait = loaded_gait = gait;
  LoadRow(gait);
  phase[0] = offset_table[gait][0];
  phase[1] = offset_table[gait][1];
  PlaceOnPhases();
  std::memset(x_dot, 0, sizeof(x_dot));
  std::memcpy(x_last, x, sizeof(x));
  UpdateRMat();
}

void CPG::Init(float step_dt, int gait) {
  dt = step_dt;
  if (!IsTableGait(gait)) {
    Reset();
    return;
  }
  LoadWithPhases(gait);
}

void CPG::Reset() { LoadWithPhases(0); }

void CPG::SetGait(int gait) {
  target_gait = current_gait = loaded_gait = gait;
  if (!IsTableGait(gait)) return;
  LoadRow(gait);
  UpdateRMat();
}

void CPG::SetGaitType(GaitType gait) {
  const int g = static_cast<int>(gait);
  // There are four table rows; anything else would index past them.
  if (!IsTableGait(g)) {
    static thread_local int ignored_log_counter = 0;  // runners are also built off the control thread
    if (EveryNth(ignored_log_counter, 100)) {
      spdlog::warn("[CPG] Ignoring gait type {} (valid 0..{})", g, kNumGaits - 1);
    }
    return;
  }
  if (current_gait < 0 || target_gait < 0) {
    target_gait = current_gait = loaded_gait = g;
    LoadRow(g);
    phase[0] = offset[0];
    phase[1] = offset[1];
    PlaceOnPhases();
    UpdateRMat();
    return;
  }
  target_gait = g;
  current_gait = loaded_gait;
  loaded_gait = g;
  LoadRow(g);
  UpdateRMat();
}

void CPG::UpdateRMat() {
  std::memset(r_mat, 0, sizeof(r_mat));
  for (int i = 0; i < 2; ++i) {
    for (int j = 0; j < 2; ++j) {
      const float theta = offset[i] - offset[j];
      const float c = std::cos(theta);
      const float s = std::sin(theta);
      r_mat[2 * i][2 * j] = c;
      r_mat[2 * i][2 * j + 1] = -s;
      r_mat[2 * i + 1][2 * j] = s;
      r_mat[2 * i + 1][2 * j + 1] = c;
    }
  }
}

void CPG::StepOscillator() {
  // The rotation speed divides by t, beta and 1 - beta. The runners write beta
  // and t directly; a value outside (0, 1) or t <= 0 would turn the state into
  // inf/NaN, which then reaches the policy and the joints. Such a step keeps
  // the oscillators from rotating instead.
  const bool rotation_defined = beta > 0.0f && beta < 1.0f && t > 0.0f && std::isfinite(t);
  const bool frozen = target_gait < 0;
  if (!frozen && !rotation_defined) {
    static thread_local int bad_param_log_counter = 0;
    if (EveryNth(bad_param_log_counter, kLogEvery)) {
      spdlog::warn("[CPG] Invalid gait parameters (beta={}, t={}), rotation held", beta, t);
    }
  }

  std::memset(a_mat, 0, sizeof(a_mat));
  for (int k = 0; k < 2; ++k) {
    const float xk = x[2 * k];
    const float yk = x[2 * k + 1];
    r2[k] = xk * xk + yk * yk;
    float omega = 0.0f;
    if (!frozen && rotation_defined) {
      omega = (kPi / t) * (1.0f / (beta * (1.0f + std::exp(-b * yk))) +
                           1.0f / ((1.0f - beta) * (1.0f + std::exp(b * yk))));
      if (!std::isfinite(omega)) omega = 0.0f;
    }
    a_mat[2 * k][2 * k] = alpha * (mu - r2[k]);
    a_mat[2 * k][2 * k + 1] = omega;
    a_mat[2 * k + 1][2 * k] = -omega;
    a_mat[2 * k + 1][2 * k + 1] = gamma * (mu - r2[k]);
  }

  float next_dot[4];
  for (int i = 0; i < 4; ++i) {
    float ax = 0.0f;
    float rx = 0.0f;
    for (int j = 0; j < 4; ++j) {
      ax += a_mat[i][j] * x[j];
      rx += r_mat[i][j] * x[j];
    }
    next_dot[i] = ax + coupling * rx;
  }
  float next_x[4];
  for (int i = 0; i < 4; ++i) next_x[i] = x[i] + dt * next_dot[i];

  // Last line of defence for the observation: never store a non-finite state.
  if (!AllFinite(next_x) || !AllFinite(next_dot)) {
    static thread_local int non_finite_log_counter = 0;
    if (EveryNth(non_finite_log_counter, kLogEvery)) {
      spdlog::warn("[CPG] Non-finite oscillator step discarded, state held");
    }
    std::memset(x_dot, 0, sizeof(x_dot));
    return;
  }
  std::memcpy(x_dot, next_dot, sizeof(x_dot));
  std::memcpy(x, next_x, sizeof(x));
}

void CPG::UpdatePhase() {
  const float theta0 = std::atan2(x[1], x[0]);
  const float theta1 = std::atan2(x[3], x[2]);
  float rel = theta1 - theta0;
  if (rel < 0.0f) rel += kTwoPi;
  phase[1] = rel;
  phase[0] = 0.0f;
}

void CPG::Step() {
  StepOscillator();
  if (target_gait != current_gait) {
    UpdatePhase();
    // The pending check compares against the offsets of the old gait; an old
    // gait without a table row (set through SetGait) has none, so the first
    // component, which every gait places at 0, decides.
    const float* new_offset = IsTableGait(loaded_gait) ? offset_table[loaded_gait] : offset;
    int index = 0;
    if (IsTableGait(current_gait)) {
      const float* old_offset = offset_table[current_gait];
      if (std::fabs(old_offset[0] - new_offset[0]) > 0.1f) {
        index = 0;
      } else if (std::fabs(old_offset[1] - new_offset[1]) > 0.1f) {
        index = 1;
      }
    }
    if (std::fabs(phase[index] - new_offset[index]) < kSwitchTolerance) {
      current_gait = target_gait;
      UpdateRMat();
    }
  }
  std::memcpy(x_last, x, sizeof(x));
}

}  // namespace vopa_core
