// sim_robot: a simulated robot for running the controller on one machine.
//
// Plays the robot's hardware layer over ROS 2 (the project's Cyclone DDS
// layer): every 2 ms of simulated time it publishes the 22 joint states and
// the IMU sample of a MuJoCo model, and it applies the latest joint command
// batch as torques, tau = kp (q* - q) + kd (0 - dq) + effort, matched by joint
// name. Optionally it also plays the supervisor on a schedule: it calls the
// controller's switch-action service, takes control back through the
// shared-memory segment (takeover flag) and hands it over again (ready flag
// and target action). Runs in real time on absolute deadlines and prints a
// summary (command rate, base height, supervisor requests) at the end, on
// SIGINT/SIGTERM or after --duration seconds; with --trace it also writes a
// CSV trace of the run (wall-clock time, base height, commands received, the
// commanded and measured position of chosen joints) every 10 ms.
//
// Threads: the main thread steps the model, publishes and writes the trace; a
// spin thread receives commands; the supervisor runs on a thread of its own.
#include <mujoco/mujoco.h>
#include <signal.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "ros2/context.h"
#include "ros2/executor.h"
#include "ros2/messages.h"
#include "ros2/node.h"
#include "tests/support/dds_peer/dds_peer.h"
#include "tests/support/supervisor_segment.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string model_path;
  double duration_s = 0.0;  // 0: until a signal
  std::string joint_state_topic = "/zuvo/hal/joint/state";
  std::string imu_topic = "/zuvo/hal/imu/state";
  std::string command_topic = "/zuvo/hal/joint/command";
  std::string controller_node = "vopa_core_r9x";
  std::string summary_path;
  double torque_limit = 120.0;
  // Until the first command batch arrives every joint holds its spawn angle
  // with these gains (0: limp), as the robot's own layer holds it at power-up.
  double hold_kp = 0.0;
  double hold_kd = 0.0;
  // Supervisor requests, in the order of their times.
  enum class Request { kSwitch, kTakeover, kHandoff };
  struct Event {
    double at_s;
    Request request;
    std::string action;  // switch and handoff target (empty: the controller's default)
  };
  std::vector<Event> events;
  std::string shm_name = "/vopa_state";
  std::string trace_path;
  std::vector<std::string> trace_joints;
};

const char* RequestName(Options::Request r) {
  switch (r) {
    case Options::Request::kSwitch:
      return "switch";
    case Options::Request::kTakeover:
      return "takeover";
    case Options::Request::kHandoff:
      return "handoff";
  }
  return "?";
}

// "S:ACTION" (the action may be empty only when `allow_empty`).
bool ParseTimedAction(const std::string& value, bool allow_empty, double& at_s, std::string& action) {
  const size_t colon = value.find(':');
  if (colon == std::string::npos || (!allow_empty && colon + 1 >= value.size())) return false;
  at_s = std::atof(value.substr(0, colon).c_str());
  action = value.substr(colon + 1);
  return true;
}

std::vector<std::string> SplitCommas(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = std::min(text.find(',', start), text.size());
    if (comma > start) out.push_back(text.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

void Usage(const char* argv0) {
  std::fprintf(stderr,
               "Usage: %s --model FILE.xml [--duration S] [--summary FILE]\n"
               "       [--switch S:ACTION]... [--takeover S]... [--handoff S:[ACTION]]... [--shm NAME]\n"
               "       [--trace FILE.csv --trace-joints NAME,NAME...]\n"
               "       [--joint-state-topic T] [--imu-topic T] [--command-topic T] [--torque-limit NM]\n"
               "       [--hold-kp KP] [--hold-kd KD]\n",
               argv0);
}

bool ParseOptions(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return false;
    const std::string value = argv[++i];
    if (arg == "--model") {
      o.model_path = value;
    } else if (arg == "--duration") {
      o.duration_s = std::atof(value.c_str());
    } else if (arg == "--switch" || arg == "--handoff") {
      const bool handoff = arg == "--handoff";
      Options::Event e{0.0, handoff ? Options::Request::kHandoff : Options::Request::kSwitch, ""};
      if (!ParseTimedAction(value, handoff, e.at_s, e.action)) return false;
      o.events.push_back(e);
    } else if (arg == "--takeover") {
      o.events.push_back({std::atof(value.c_str()), Options::Request::kTakeover, ""});
    } else if (arg == "--shm") {
      o.shm_name = value;
    } else if (arg == "--trace") {
      o.trace_path = value;
    } else if (arg == "--trace-joints") {
      o.trace_joints = SplitCommas(value);
    } else if (arg == "--summary") {
      o.summary_path = value;
    } else if (arg == "--joint-state-topic") {
      o.joint_state_topic = value;
    } else if (arg == "--imu-topic") {
      o.imu_topic = value;
    } else if (arg == "--command-topic") {
      o.command_topic = value;
    } else if (arg == "--hold-kp") {
      o.hold_kp = std::atof(value.c_str());
    } else if (arg == "--hold-kd") {
      o.hold_kd = std::atof(value.c_str());
    } else if (arg == "--torque-limit") {
      o.torque_limit = std::atof(value.c_str());
    } else {
      return false;
    }
  }
  std::stable_sort(o.events.begin(), o.events.end(),
                   [](const Options::Event& a, const Options::Event& b) { return a.at_s < b.at_s; });
  return !o.model_path.empty();
}

std::atomic<bool> g_stop{false};

// The latest command batch, as received on the spin thread.
class CommandInbox {
 public:
  void Store(const zuvokit_msgs::msg::JointCommandArray& msg) {
    std::lock_guard<std::mutex> lock(mutex_);
    latest_ = msg;
    const auto now = Clock::now();
    if (batches_ == 0) first_ = now;
    last_ = now;
    ++batches_;
    ++version_;
  }
  // Copies the latest batch into `out` when it changed since `seen`.
  bool TakeIfNew(uint64_t& seen, zuvokit_msgs::msg::JointCommandArray& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (version_ == seen) return false;
    seen = version_;
    out = latest_;
    return true;
  }
  struct Stats {
    uint64_t batches = 0;
    double span_s = 0.0;
  };
  Stats stats() {
    std::lock_guard<std::mutex> lock(mutex_);
    return {batches_, std::chrono::duration<double>(last_ - first_).count()};
  }

 private:
  std::mutex mutex_;
  zuvokit_msgs::msg::JointCommandArray latest_;
  uint64_t batches_ = 0;
  uint64_t version_ = 0;
  Clock::time_point first_{}, last_{};
};

struct JointSlot {
  std::string name;
  int qpos = 0;
  int dof = 0;
  // From the latest batch that named this joint.
  bool commanded = false;
  double target = 0.0, kp = 0.0, kd = 0.0, effort = 0.0;
};

struct RequestResult {
  Options::Request request = Options::Request::kSwitch;
  std::string action;
  double at_s = 0.0;
  bool accepted = false;
  std::string outcome;
};

// Polls `done` every 2 ms for up to `bound`; true once it holds.
template <typename Done>
bool PollFor(Done done, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  while (!done()) {
    if (Clock::now() >= deadline || g_stop.load()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The supervisor's side of the handoff segment, as the supervisor program
// does it: flags set last, then wait for the controller's answer.
RequestResult SegmentRequest(const Options& options, const Options::Event& e) {
  using vopa_core::testing::SupervisorSegment;
  RequestResult result{e.request, e.action, 0.0, false, ""};
  SupervisorSegment segment(options.shm_name);
  if (!segment.ok()) {
    result.outcome = "segment " + options.shm_name + " not found";
    return result;
  }
  constexpr std::chrono::milliseconds kAnswer(3000);
  if (e.request == Options::Request::kTakeover) {
    segment.RequestTakeover();
    // The controller clears the flag once it has let go.
    result.accepted =
        PollFor([&] { return segment.Byte(SupervisorSegment::kTakeoverRequested) == 0; }, kAnswer);
    result.outcome = result.accepted ? "control yielded" : "no answer";
  } else {
    segment.HandOver(e.action);
    // It clears the ready flag and raises the active flag once its runner runs.
    result.accepted = PollFor(
        [&] {
          return segment.Byte(SupervisorSegment::kReadyForWalk) == 0 &&
                 segment.Byte(SupervisorSegment::kWalkActive) == 1;
        },
        kAnswer);
    result.outcome = result.accepted ? "taken over, walk active" : "no answer";
  }
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    Usage(argv[0]);
    return 2;
  }

  // Block the stop signals before any DDS thread exists, then take them on a
  // thread of our own so the threads Cyclone starts never see them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::thread signal_thread([stop_signals] {
    int sig = 0;
    sigwait(&stop_signals, &sig);
    g_stop.store(true);
  });
  signal_thread.detach();

  char error[1000] = "";
  mjModel* model = mj_loadXML(options.model_path.c_str(), nullptr, error, sizeof(error));
  if (model == nullptr) {
    std::fprintf(stderr, "[sim] cannot load %s: %s\n", options.model_path.c_str(), error);
    return 1;
  }
  mjData* data = mj_makeData(model);

  std::vector<JointSlot> joints;
  std::unordered_map<std::string, size_t> slot_of;
  int base_qpos = -1, base_dof = -1;
  for (int j = 0; j < model->njnt; ++j) {
    if (model->jnt_type[j] == mjJNT_FREE) {
      base_qpos = model->jnt_qposadr[j];
      base_dof = model->jnt_dofadr[j];
      continue;
    }
    if (model->jnt_type[j] != mjJNT_HINGE) continue;
    JointSlot slot;
    slot.name = mj_id2name(model, mjOBJ_JOINT, j);
    slot.qpos = model->jnt_qposadr[j];
    slot.dof = model->jnt_dofadr[j];
    slot.target = 0.0;
    slot.kp = options.hold_kp;
    slot.kd = options.hold_kd;
    slot.commanded = options.hold_kp > 0.0 || options.hold_kd > 0.0;
    slot_of[slot.name] = joints.size();
    joints.push_back(slot);
  }
  if (base_qpos < 0) {
    std::fprintf(stderr, "[sim] the model has no free base joint\n");
    return 1;
  }

  // Spawn standing: lower the base until the lowest collision geom touches the floor.
  mj_forward(model, data);
  double lowest = 1e9;
  for (int g = 0; g < model->ngeom; ++g) {
    if (model->geom_bodyid[g] == 0 || model->geom_contype[g] == 0) continue;
    double extent = 0.0;
    for (int k = 0; k < 3; ++k) {
      // Half extents projected on the world z axis.
      extent += std::abs(data->geom_xmat[9 * g + 6 + k]) * model->geom_size[3 * g + k];
    }
    lowest = std::min(lowest, data->geom_xpos[3 * g + 2] - extent);
  }
  data->qpos[base_qpos + 2] -= lowest - 0.001;
  mj_forward(model, data);
  const double start_height = data->qpos[base_qpos + 2];

  // The trace: one row every 10 ms of simulated time.
  std::vector<int> trace_slots;
  for (const std::string& name : options.trace_joints) {
    const auto it = slot_of.find(name);
    if (it == slot_of.end()) {
      std::fprintf(stderr, "[sim] --trace-joints: the model has no joint %s\n", name.c_str());
      return 2;
    }
    trace_slots.push_back(static_cast<int>(it->second));
  }
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> trace(nullptr, &std::fclose);
  if (!options.trace_path.empty()) {
    trace.reset(std::fopen(options.trace_path.c_str(), "w"));
    if (!trace) {
      std::fprintf(stderr, "[sim] cannot write %s\n", options.trace_path.c_str());
      return 1;
    }
    std::fprintf(trace.get(), "wall_time_s,sim_time_s,base_height_m,command_batches");
    for (int s : trace_slots) {
      std::fprintf(trace.get(), ",%s_commanded,%s_measured", joints[s].name.c_str(), joints[s].name.c_str());
    }
    std::fprintf(trace.get(), "\n");
  }
  constexpr uint64_t kTraceEverySteps = 5;

  vopa_ros2::Init();
  auto node = std::make_shared<vopa_ros2::Node>("sim_robot");
  const vopa_ros2::QoS sensor_qos = vopa_ros2::QoS(1).BestEffort().DurabilityVolatile();
  auto state_pub =
      node->CreatePublisher<zuvokit_msgs::msg::JointStateArray>(options.joint_state_topic, sensor_qos);
  auto imu_pub = node->CreatePublisher<sensor_msgs::msg::Imu>(options.imu_topic, sensor_qos);
  CommandInbox inbox;
  auto command_sub = node->CreateSubscription<zuvokit_msgs::msg::JointCommandArray>(
      options.command_topic, sensor_qos,
      [&inbox](std::shared_ptr<const zuvokit_msgs::msg::JointCommandArray> msg) { inbox.Store(*msg); });
  std::thread spin_thread([node] { vopa_ros2::Spin(node); });

  // The supervisor: its requests in time order, the service calls on its own
  // participant.
  std::mutex request_mutex;
  std::vector<RequestResult> request_results;
  const auto start = Clock::now();
  std::thread supervisor;
  if (!options.events.empty()) {
    supervisor = std::thread([&] {
      const bool calls =
          std::any_of(options.events.begin(), options.events.end(),
                      [](const Options::Event& e) { return e.request == Options::Request::kSwitch; });
      std::unique_ptr<vopa_test::DdsPeer> peer;
      bool connected = false;
      if (calls) {
        peer = std::make_unique<vopa_test::DdsPeer>();
        connected = peer->ConnectSwitchAction(options.controller_node, std::chrono::milliseconds(20000));
      }
      for (const Options::Event& e : options.events) {
        while (!g_stop.load() && std::chrono::duration<double>(Clock::now() - start).count() < e.at_s) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (g_stop.load()) break;
        const double at_s = std::chrono::duration<double>(Clock::now() - start).count();
        RequestResult result{e.request, e.action, at_s, false, "service not found"};
        if (e.request != Options::Request::kSwitch) {
          result = SegmentRequest(options, e);
          result.at_s = at_s;
        } else if (connected) {
          const auto reply = peer->CallSwitchAction(e.action, std::chrono::milliseconds(3000));
          result.accepted = reply && reply->success;
          result.outcome =
              !reply ? "no reply"
                     : std::string(reply->success ? "accepted" : "refused") + " (" + reply->message + ")";
        }
        std::printf("[sim] %s%s%s at %.2f s: %s\n", RequestName(e.request), e.action.empty() ? "" : " to ",
                    e.action.c_str(), result.at_s, result.outcome.c_str());
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(request_mutex);
        request_results.push_back(result);
      }
    });
  }

  zuvokit_msgs::msg::JointStateArray state_msg;
  state_msg.joints.resize(joints.size());
  for (size_t i = 0; i < joints.size(); ++i) state_msg.joints[i].name = joints[i].name;
  sensor_msgs::msg::Imu imu_msg;
  zuvokit_msgs::msg::JointCommandArray batch;
  uint64_t batch_seen = 0;

  const auto period = std::chrono::nanoseconds(static_cast<int64_t>(model->opt.timestep * 1e9));
  auto deadline = Clock::now();
  uint64_t steps = 0, late_steps = 0;
  double min_height = start_height;
  double step_seconds = 0.0;
  std::printf("[sim] %zu joints, timestep %.4f s, base at %.3f m\n", joints.size(), model->opt.timestep,
              start_height);
  std::fflush(stdout);

  while (!g_stop.load()) {
    if (options.duration_s > 0.0 && steps * model->opt.timestep >= options.duration_s) break;

    // Sense.
    for (size_t i = 0; i < joints.size(); ++i) {
      state_msg.joints[i].position = data->qpos[joints[i].qpos];
      state_msg.joints[i].velocity = data->qvel[joints[i].dof];
      state_msg.joints[i].effort = data->qfrc_applied[joints[i].dof];
    }
    const mjtNum* q = data->qpos + base_qpos + 3;  // w, x, y, z
    imu_msg.orientation.w = q[0];
    imu_msg.orientation.x = q[1];
    imu_msg.orientation.y = q[2];
    imu_msg.orientation.z = q[3];
    // A free joint's angular velocity is in the body frame, as a body-mounted gyro reads it.
    imu_msg.angular_velocity.x = data->qvel[base_dof + 3];
    imu_msg.angular_velocity.y = data->qvel[base_dof + 4];
    imu_msg.angular_velocity.z = data->qvel[base_dof + 5];
    state_pub->Publish(state_msg);
    imu_pub->Publish(imu_msg);

    // Act on the latest batch.
    if (inbox.TakeIfNew(batch_seen, batch)) {
      for (const auto& c : batch.joints) {
        const auto it = slot_of.find(c.name);
        if (it == slot_of.end()) continue;
        JointSlot& slot = joints[it->second];
        if (!std::isfinite(c.position) || !std::isfinite(c.stiffness) || !std::isfinite(c.damping) ||
            !std::isfinite(c.effort)) {
          continue;
        }
        slot.commanded = true;
        slot.target = c.position;
        slot.kp = c.stiffness;
        slot.kd = c.damping;
        slot.effort = c.effort;
      }
    }
    for (JointSlot& slot : joints) {
      double tau = 0.0;
      if (slot.commanded) {
        tau = slot.kp * (slot.target - data->qpos[slot.qpos]) - slot.kd * data->qvel[slot.dof] + slot.effort;
      }
      data->qfrc_applied[slot.dof] = std::clamp(tau, -options.torque_limit, options.torque_limit);
    }
    const auto step_start = Clock::now();
    mj_step(model, data);
    step_seconds += std::chrono::duration<double>(Clock::now() - step_start).count();
    ++steps;
    min_height = std::min(min_height, static_cast<double>(data->qpos[base_qpos + 2]));
    if (trace && steps % kTraceEverySteps == 0) {
      const double wall =
          std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
      std::fprintf(trace.get(), "%.6f,%.4f,%.5f,%llu", wall, steps * model->opt.timestep,
                   static_cast<double>(data->qpos[base_qpos + 2]),
                   static_cast<unsigned long long>(inbox.stats().batches));
      for (int s : trace_slots) {
        std::fprintf(trace.get(), ",%.5f,%.5f", joints[s].target,
                     static_cast<double>(data->qpos[joints[s].qpos]));
      }
      std::fprintf(trace.get(), "\n");
    }

    deadline += period;
    const auto now = Clock::now();
    if (now > deadline) {
      ++late_steps;
      if (now - deadline > 50 * period) deadline = now;  // do not race to catch up a long stall
    } else {
      std::this_thread::sleep_until(deadline);
    }
  }

  g_stop.store(true);
  if (supervisor.joinable()) supervisor.join();
  const CommandInbox::Stats stats = inbox.stats();
  const double rate = stats.span_s > 0.0 ? static_cast<double>(stats.batches - 1) / stats.span_s : 0.0;
  const double end_height = data->qpos[base_qpos + 2];
  const double sim_s = steps * model->opt.timestep;
  const double real_s = std::chrono::duration<double>(Clock::now() - start).count();

  std::printf("[sim] simulated %.2f s in %.2f s (%llu steps, %llu late, %.1f us per step)\n", sim_s, real_s,
              static_cast<unsigned long long>(steps), static_cast<unsigned long long>(late_steps),
              steps ? 1e6 * step_seconds / steps : 0.0);
  std::printf("[sim] command batches received: %llu over %.2f s (%.1f Hz)\n",
              static_cast<unsigned long long>(stats.batches), stats.span_s, rate);
  std::printf("[sim] base height: start %.3f m, min %.3f m, end %.3f m\n", start_height, min_height,
              end_height);
  std::fflush(stdout);
  if (!options.summary_path.empty()) {
    std::ofstream out(options.summary_path);
    out << "steps=" << steps << "\nsim_seconds=" << sim_s << "\ncommand_batches=" << stats.batches
        << "\ncommand_span_seconds=" << stats.span_s << "\ncommand_rate_hz=" << rate
        << "\nbase_height_start=" << start_height << "\nbase_height_min=" << min_height
        << "\nbase_height_end=" << end_height << "\n";
    std::lock_guard<std::mutex> lock(request_mutex);
    for (const RequestResult& r : request_results) {
      out << RequestName(r.request) << "=" << r.action << ":" << (r.accepted ? "accepted" : "failed") << "\n";
    }
  }

  vopa_ros2::Shutdown("sim_robot done");
  spin_thread.join();
  mj_deleteData(data);
  mj_deleteModel(model);
  return 0;
}
