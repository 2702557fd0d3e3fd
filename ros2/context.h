// The process-wide ROS 2 context, shaped like rclcpp's default context: Init
// creates the one DDS participant every node of the process shares, Ok tells
// whether the context is valid, Shutdown invalidates it, wakes every spinning
// executor and deletes the participant with all its endpoints. Init installs
// no signal handlers: signals stay with the program.
//
// Init must run after the program has set its signal mask, never from a
// static initialiser: Cyclone's threads inherit the mask of the thread that
// creates the participant. Any thread may call Ok; Init and Shutdown may be
// called from any thread.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "ros2/dds_handle.h"
#include "ros2/graph_info.h"

namespace vopa_ros2 {

// One initialisation of the context; nodes, their endpoints and executors keep
// it alive while they exist. After Shutdown it stays around, invalid.
struct ContextState {
  ~ContextState() {
    if (participant > 0) {
      (void)dds_delete(participant);
    }
  }
  dds_entity_t participant = 0;      // set once by Init; deleted by Shutdown
  DdsHandle shutdown_guard;          // triggered once, at shutdown
  std::shared_ptr<GraphInfo> graph;  // this participant's "ros_discovery_info" entry
  std::atomic<bool> ok{false};
  uint32_t domain_id = 0;
};

// Creates the participant on the domain named by ROS_DOMAIN_ID (0 when unset).
// Throws RclError if the context is already initialised, ROS_DOMAIN_ID is not
// a domain number, or the participant cannot be created. Arguments are taken
// for rclcpp's shape and not interpreted.
void Init(int argc = 0, const char* const* argv = nullptr);

// True between Init and Shutdown.
bool Ok();

// Invalidates the context; false if it was not valid. The reason is logged.
bool Shutdown(const std::string& reason = "");

// The current context state, or null before the first Init.
std::shared_ptr<ContextState> DefaultContext();

}  // namespace vopa_ros2
