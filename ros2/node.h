// Node: one ROS 2 node of the process, the factory of its publishers,
// subscriptions and services. Names follow ROS 2's rules: "~/x" resolves to
// "<namespace>/<node>/x", relative names go under the namespace, and an
// invalid name throws InvalidNameError. All nodes share the context's one
// participant, as ROS 2 Humble does on Cyclone DDS.
//
// Owned through shared pointers (the creator and the executor spinning it).
// Endpoints are created on any thread; subscription and service callbacks run
// on the thread that spins the node.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "ros2/context.h"
#include "ros2/dds_handle.h"
#include "ros2/graph_info.h"
#include "ros2/publisher.h"
#include "ros2/qos.h"
#include "ros2/service.h"
#include "ros2/subscription.h"
#include "ros2/waitable.h"

namespace vopa_ros2 {

class Node {
 public:
  using SharedPtr = std::shared_ptr<Node>;

  // Throws RclError when the context is not initialised and InvalidNameError
  // for an invalid name or namespace.
  explicit Node(const std::string& name, const std::string& ns = "");

  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  const std::string& GetName() const { return name_; }
  const std::string& GetNamespace() const { return namespace_; }
  std::string GetFullyQualifiedName() const;

  // The fully qualified ROS name of a topic or service name of this node.
  std::string ResolveName(const std::string& name) const;

  template <typename T>
  std::shared_ptr<Publisher<T>> CreatePublisher(const std::string& topic, const QoS& qos) {
    auto publisher = std::make_shared<Publisher<T>>(LiveContext(), ResolveName(topic), qos);
    publisher->AddGraphToken(GraphInfo::Register(context_->graph, id_, publisher->writer(), false));
    return publisher;
  }

  template <typename T, typename Callback>
  std::shared_ptr<Subscription<T>> CreateSubscription(const std::string& topic, const QoS& qos,
                                                      Callback&& callback) {
    auto subscription = std::make_shared<Subscription<T>>(LiveContext(), ResolveName(topic), qos,
                                                          std::forward<Callback>(callback));
    subscription->AddGraphToken(GraphInfo::Register(context_->graph, id_, subscription->reader(), true));
    Register(subscription);
    return subscription;
  }

  template <typename S, typename Callback>
  std::shared_ptr<Service<S>> CreateService(const std::string& name, Callback&& callback,
                                            const QoS& qos = ServicesQoS()) {
    auto service =
        std::make_shared<Service<S>>(LiveContext(), ResolveName(name), qos, std::forward<Callback>(callback));
    service->AddGraphToken(GraphInfo::Register(context_->graph, id_, service->request_reader(), true));
    service->AddGraphToken(GraphInfo::Register(context_->graph, id_, service->reply_writer(), false));
    Register(service);
    return service;
  }

  // Executor side: the context, a guard triggered whenever a waitable is
  // added, a counter of additions, and the waitables still alive.
  const std::shared_ptr<ContextState>& context() const { return context_; }
  dds_entity_t change_guard() const { return change_guard_.get(); }
  uint64_t generation() const { return generation_.load(); }
  std::vector<std::weak_ptr<Waitable>> Waitables() const;

 private:
  const std::shared_ptr<ContextState>& LiveContext() const;
  void Register(std::shared_ptr<Waitable> waitable);

  std::shared_ptr<ContextState> context_;
  uint64_t id_ = 0;  // key of this node in the graph entry
  std::string name_;
  std::string namespace_;
  DdsHandle change_guard_;
  mutable std::mutex mutex_;
  std::vector<std::weak_ptr<Waitable>> waitables_;  // guarded by mutex_
  std::atomic<uint64_t> generation_{0};
};

}  // namespace vopa_ros2
