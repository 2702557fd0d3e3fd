/*
 * Ties a name, a context and a set of waitables together. The constructor enters the node in the
 * context's graph and the destructor takes it out. Register adds waitables under mutex_ and
 * signals the change through generation_ and change_guard_.
 */
#include "ros2/node.h"

#include <algorithm>

#include "ros2/errors.h"
#include "ros2/names.h"

namespace vopa_ros2 {

Node::Node(const std::string& name, const std::string& ns) : context_(DefaultContext()) {
  if (!context_ || !context_->ok.load()) {
    throw RclError("cannot create node '" + name + "': the context is not initialized");
  }
  ValidateNodeName(name);
  name_ = name;
  namespace_ = NormalizeNamespace(ns);
  change_guard_ = DdsHandle(dds_create_guardcondition(DDS_CYCLONEDDS_HANDLE));
  if (!change_guard_) {
    throw RclError("failed to create the guard condition of node '" + name + "'");
  }
  static std::atomic<uint64_t> next_id{0};
  id_ = ++next_id;
  // Comes last because a constructor that throws runs no destructor, and the graph would keep an
  // entry nobody removes.
  context_->graph->AddNode(id_, namespace_, name_);
}

Node::~Node() { context_->graph->RemoveNode(id_); }

std::string Node::GetFullyQualifiedName() const {
  return namespace_ == "/" ? "/" + name_ : namespace_ + "/" + name_;
}

std::string Node::ResolveName(const std::string& name) const {
  return ExpandTopicName(name, name_, namespace_);
}

std::vector<std::weak_ptr<Waitable>> Node::Waitables() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return waitables_;
}

const std::shared_ptr<ContextState>& Node::LiveContext() const {
  if (!context_->ok.load()) {
    throw RclError("node '" + name_ + "': the context has been shut down");
  }
  return context_;
}

void Node::Register(std::shared_ptr<Waitable> waitable) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops entries of destroyed waitables, so the list does not grow as subscriptions are
    // replaced.
    waitables_.erase(std::remove_if(waitables_.begin(), waitables_.end(),
                                    [](const std::weak_ptr<Waitable>& w) { return w.expired(); }),
                     waitables_.end());
    waitables_.push_back(waitable);
  }
  // After the append and before the guard: a woken executor must find the new generation, and
  // behind it the new list.
  generation_.fetch_add(1);
  (void)dds_set_guardcondition(change_guard_.get(), true);
}

}  // namespace vopa_ros2
