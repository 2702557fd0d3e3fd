// Latency of the robot interface over DDS on loopback, between two processes
// as on the robot: this process runs Ros2Hal (the controller side), a forked
// child plays the robot's hardware layer with the plain Cyclone C API.
//
// - JointStateToStored: the child stamps and publishes a joint-state message;
//   the controller side sees it in GetJointStates (the callback has stored
//   it). One way, child stamp to controller observation.
// - PublishCommandsToPeer: PublishCommands stages a batch at a random phase
//   of the publisher's period; the child reports over a pipe when its reader
//   got it. One way; includes the wait for the publisher thread's next
//   deadline (half a period on average), so run it at the real rate (500 Hz)
//   and at a higher one (VOPA_BENCH_HZ=5000); min_us is the DDS part alone.
//
// Both processes read CLOCK_MONOTONIC, so stamps compare directly. Each
// benchmark reports min, median and p99 in microseconds. Compare with ddsperf
// ping/pong under the same CYCLONEDDS_URI (printed at start).
#include <benchmark/benchmark.h>
#include <dds/dds.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal/ros2_hal.h"
#include "ros2/context.h"
#include "ros2/executor.h"
#include "tests/support/dds_peer/dds_peer.h"
#include "zuvokit_msgs/msg/JointCommandArray.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr char kCommandTopic[] = "/zuvo/hal/joint/command";
constexpr char kStateTopic[] = "/zuvo/hal/joint/state";
constexpr char kImuTopic[] = "/zuvo/hal/imu/state";

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// Requests from the controller side to the child, and the child's answers.
struct PipeMessage {
  int64_t seq;
  int64_t value;  // request: 1 = publish joint state; answer: CLOCK_MONOTONIC ns
};

int g_to_child = -1;
int g_from_child = -1;

bool WriteAll(int fd, const PipeMessage& m) {
  return write(fd, &m, sizeof(m)) == static_cast<ssize_t>(sizeof(m));
}
bool ReadAll(int fd, PipeMessage& m) {
  size_t got = 0;
  auto* p = reinterpret_cast<char*>(&m);
  while (got < sizeof(m)) {
    const ssize_t n = read(fd, p + got, sizeof(m) - got);
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// --- Child: the robot's hardware layer ----------------------------------------

void RunChild(int from_parent, int to_parent) {
  vopa_test::DdsPeer peer;
  peer.AdvertiseJointStates(kStateTopic, std::chrono::milliseconds(20000));
  // Command reader: report the latency of the first receipt of each sequence.
  const dds_entity_t participant = peer.participant();
  dds_qos_t* qos = dds_create_qos();
  dds_qset_history(qos, DDS_HISTORY_KEEP_LAST, 16);
  dds_qset_reliability(qos, DDS_RELIABILITY_BEST_EFFORT, 0);
  const dds_entity_t topic = dds_create_topic(participant, &zuvokit_msgs_msg_dds__JointCommandArray__desc,
                                              (std::string("rt") + kCommandTopic).c_str(), qos, nullptr);
  const dds_entity_t reader = dds_create_reader(participant, topic, qos, nullptr);
  dds_delete_qos(qos);
  const dds_entity_t waitset = dds_create_waitset(participant);
  const dds_entity_t condition = dds_create_readcondition(reader, DDS_ANY_STATE);
  dds_waitset_attach(waitset, condition, 0);
  std::atomic<bool> stop{false};
  std::thread receiver([&] {
    int64_t last_seq = -1;
    while (!stop.load()) {
      dds_attach_t xs[1];
      if (dds_waitset_wait(waitset, xs, 1, DDS_MSECS(100)) <= 0) continue;
      void* samples[16] = {};
      dds_sample_info_t infos[16];
      const int32_t n = dds_take(reader, samples, infos, 16, 16);
      const int64_t now = NowNs();
      for (int32_t i = 0; i < n; ++i) {
        if (!infos[i].valid_data) continue;
        const auto& msg = *static_cast<const zuvokit_msgs_msg_dds__JointCommandArray_*>(samples[i]);
        if (msg.joints._length == 0) continue;
        const auto seq = static_cast<int64_t>(msg.joints._buffer[0].effort);
        if (seq <= last_seq) continue;
        last_seq = seq;
        WriteAll(to_parent, {seq, now});
      }
      if (n > 0) dds_return_loan(reader, samples, n);
    }
  });
  std::vector<vopa_test::PeerJoint> joints(22);
  for (size_t i = 0; i < joints.size(); ++i) joints[i].name = "joint_" + std::to_string(i);
  PipeMessage request{};
  while (ReadAll(from_parent, request)) {
    // value = number of joints to send (1..22)
    joints.resize(std::clamp<int64_t>(request.value, 1, 22));
    for (size_t i = 0; i < joints.size(); ++i) joints[i].name = "left_hip_pitch_joint_" + std::to_string(i);
    joints[0].effort = static_cast<double>(request.seq);
    const int64_t stamp = NowNs();
    peer.PublishJointStates(joints);
    WriteAll(to_parent, {request.seq, stamp});
  }
  stop.store(true);
  receiver.join();
}

// --- Controller side -----------------------------------------------------------

struct Controller {
  std::unique_ptr<vopa_core::Ros2Hal> hal;
  std::thread spin;
};
Controller* g_controller = nullptr;
float g_hz = 500.0f;

void ReportPercentiles(benchmark::State& state, std::vector<double>& samples_us) {
  if (samples_us.empty()) return;
  std::sort(samples_us.begin(), samples_us.end());
  state.counters["min_us"] = samples_us.front();
  state.counters["median_us"] = samples_us[samples_us.size() / 2];
  state.counters["p99_us"] = samples_us[std::min(samples_us.size() - 1, samples_us.size() * 99 / 100)];
}

void JointStateToStored(benchmark::State& state) {
  static int64_t seq = 0;  // travels in a float field: stays below 2^24
  std::vector<vopa_core::JointState> joints;
  std::vector<double> samples_us;
  int lost = 0;
  for (auto _ : state) {
    ++seq;
    WriteAll(g_to_child, {seq, state.range(0)});
    const auto deadline = Clock::now() + std::chrono::milliseconds(200);
    int64_t observed = 0;
    while (Clock::now() < deadline) {
      g_controller->hal->GetJointStates(joints);
      if (!joints.empty() && static_cast<int64_t>(joints[0].effort) == seq) {
        observed = NowNs();
        break;
      }
      // Leave the lock to the callback between two looks (the controller
      // reads once per tick); tight polling would make the spin thread sleep
      // on the mutex and measure that instead. Adds up to 10 us.
      const auto resume = Clock::now() + std::chrono::microseconds(10);
      while (Clock::now() < resume) {
      }
    }
    PipeMessage stamp{};
    ReadAll(g_from_child, stamp);  // the child's send time for this sequence
    if (observed == 0 || stamp.seq != seq) {
      ++lost;
      state.SetIterationTime(0.2);
      continue;
    }
    const double latency_us = static_cast<double>(observed - stamp.value) / 1e3;
    samples_us.push_back(latency_us);
    state.SetIterationTime(latency_us / 1e6);
  }
  ReportPercentiles(state, samples_us);
  state.counters["lost"] = lost;
}

void PublishCommandsToPeer(benchmark::State& state) {
  static int64_t seq = 0;
  std::vector<vopa_core::JointCommand> batch(22);
  for (size_t i = 0; i < batch.size(); ++i) batch[i].name = "left_hip_pitch_joint_" + std::to_string(i);
  std::vector<double> samples_us;
  int lost = 0;
  // A runner stages at any phase of the publisher's period: start each
  // iteration at a pseudo-random offset, or the loop would lock onto the
  // period right after each publication.
  const int64_t period = vopa_core::Ros2Hal::PublishPeriodNs(g_hz);
  uint64_t lcg = 12345;
  for (auto _ : state) {
    ++seq;
    lcg = lcg * 6364136223846793005ULL + 1442695040888963407ULL;
    const auto offset =
        std::chrono::nanoseconds(static_cast<int64_t>((lcg >> 33) % static_cast<uint64_t>(period)));
    const auto start = Clock::now() + offset;
    while (Clock::now() < start) {
    }
    batch[0].effort = static_cast<float>(seq);
    const int64_t sent = NowNs();
    g_controller->hal->PublishCommands(batch);
    PipeMessage answer{};
    if (!ReadAll(g_from_child, answer) || answer.seq != seq) {
      ++lost;
      state.SetIterationTime(0.2);
      continue;
    }
    const double latency_us = static_cast<double>(answer.value - sent) / 1e3;
    samples_us.push_back(latency_us);
    state.SetIterationTime(latency_us / 1e6);
  }
  ReportPercentiles(state, samples_us);
  state.counters["lost"] = lost;
}

BENCHMARK(JointStateToStored)
    ->Arg(1)
    ->Arg(22)
    ->UseManualTime()
    ->Iterations(5000)
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(PublishCommandsToPeer)->UseManualTime()->Iterations(2000)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const uint32_t domain = 201 + static_cast<uint32_t>(getpid()) % 30;
  setenv("ROS_DOMAIN_ID", std::to_string(domain).c_str(), 1);
  // Loopback only, unicast discovery between the two processes.
  const std::string uri =
      "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
      "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
      "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>"
      "<Peers><Peer address=\"127.0.0.1\"/></Peers></Discovery></Domain></CycloneDDS>";
  setenv("CYCLONEDDS_URI", uri.c_str(), 1);
  const char* hz_text = std::getenv("VOPA_BENCH_HZ");
  const float hz = hz_text ? std::strtof(hz_text, nullptr) : 500.0f;
  g_hz = hz;
  std::fprintf(stderr, "ROS_DOMAIN_ID=%u publish rate %.0f Hz\nCYCLONEDDS_URI=%s\n", domain, hz, uri.c_str());

  int down[2];
  int up[2];
  if (pipe(down) != 0 || pipe(up) != 0) return 1;
  const pid_t child = fork();
  if (child == 0) {
    close(down[1]);
    close(up[0]);
    RunChild(down[0], up[1]);
    _exit(0);
  }
  close(down[0]);
  close(up[1]);
  g_to_child = down[1];
  g_from_child = up[0];

  vopa_ros2::Init();
  Controller controller;
  controller.hal = std::make_unique<vopa_core::Ros2Hal>(kCommandTopic, kStateTopic, kImuTopic, hz);
  controller.hal->Init();
  controller.hal->CreatePublisher();
  controller.spin = std::thread([node = controller.hal->GetNode()] { vopa_ros2::Spin(node); });
  g_controller = &controller;
  // Wait until the child's joint-state writer and command reader are matched.
  {
    std::vector<vopa_core::JointState> joints;
    int64_t probe = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    bool matched = false;
    while (Clock::now() < deadline && !matched) {
      WriteAll(g_to_child, {++probe + 20000000, 22});
      PipeMessage ignored{};
      ReadAll(g_from_child, ignored);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      matched = controller.hal->GetJointStates(joints) && !joints.empty();
    }
    if (!matched) {
      std::fprintf(stderr, "peer process not matched\n");
      return 1;
    }
  }
  controller.hal->StartPublisher();

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  controller.hal->StopPublisher();
  vopa_ros2::Shutdown("benchmark done");
  controller.spin.join();
  controller.hal->Shutdown();
  close(g_to_child);
  close(g_from_child);
  int status = 0;
  waitpid(child, &status, 0);
  return 0;
}
