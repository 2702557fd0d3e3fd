#include "ros2/context.h"

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "ros2/errors.h"

namespace vopa_ros2 {
namespace {

std::mutex g_context_mutex;
std::shared_ptr<ContextState> g_context;  // guarded by g_context_mutex
std::atomic<bool> g_ok{false};

uint32_t DomainFromEnvironment() {
  const char* text = std::getenv("ROS_DOMAIN_ID");
  if (text == nullptr || *text == '\0') {
    return 0;
  }
  errno = 0;
  char* end = nullptr;
  const unsigned long value = std::strtoul(text, &end, 10);
  // Cyclone maps domains to UDP ports; 232 is the highest domain that fits.
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > 232) {
    throw RclError(std::string("ROS_DOMAIN_ID is not a valid domain id: '") + text + "'");
  }
  return static_cast<uint32_t>(value);
}

}  // namespace

void Init(int /*argc*/, const char* const* /*argv*/) {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  if (g_context && g_context->ok.load()) {
    throw RclError("context is already initialized");
  }
  auto state = std::make_shared<ContextState>();
  state->domain_id = DomainFromEnvironment();

  // ROS 2 Humble's Cyclone middleware announces the security enclave in the
  // participant's user data; tools rely on it to tell ROS 2 participants.
  QosPtr qos(dds_create_qos());
  static const char kEnclave[] = "enclave=/;";
  dds_qset_userdata(qos.get(), kEnclave, sizeof(kEnclave) - 1);
  const dds_entity_t participant = dds_create_participant(state->domain_id, qos.get(), nullptr);
  if (participant < 0) {
    throw RclError(std::string("failed to create DDS participant: ") + dds_strretcode(participant));
  }
  state->participant = participant;
  state->graph = std::make_shared<GraphInfo>(participant);
  const dds_entity_t guard = dds_create_guardcondition(DDS_CYCLONEDDS_HANDLE);
  if (guard < 0) {
    throw RclError(std::string("failed to create guard condition: ") + dds_strretcode(guard));
  }
  state->shutdown_guard = DdsHandle(guard);
  state->ok.store(true);
  g_context = std::move(state);
  g_ok.store(true);
}

bool Ok() { return g_ok.load(); }

bool Shutdown(const std::string& reason) {
  std::shared_ptr<ContextState> state;
  {
    std::lock_guard<std::mutex> lock(g_context_mutex);
    if (!g_context || !g_context->ok.load()) {
      return false;
    }
    state = g_context;
    state->ok.store(false);
    g_ok.store(false);
  }
  spdlog::debug("ROS 2 context shut down: {}", reason);
  (void)dds_set_guardcondition(state->shutdown_guard.get(), true);
  // Deleting the participant takes every endpoint of every node with it:
  // later writes fail and peers see the endpoints leave.
  (void)dds_delete(state->participant);
  return true;
}

std::shared_ptr<ContextState> DefaultContext() {
  std::lock_guard<std::mutex> lock(g_context_mutex);
  return g_context;
}

}  // namespace vopa_ros2
