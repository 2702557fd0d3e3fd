/*
 * Turns DDS waitset wake-ups into callbacks on the calling thread. The argument attached with each
 * entity says what woke it: zero or more is an index into waitables_, a negative value names a
 * guard. Spin attaches the guards once, then loops: Rebuild if a node's generation moved, a wait
 * bounded by WaitTimeout, the triggered waitables, then RunDueWork. Waitables are held weakly, so
 * an endpoint released by its owner is skipped. Node guards are attached only on entry to Spin.
 */
#include "ros2/executor.h"

#include <algorithm>
#include <chrono>
#include <string>

#include "ros2/errors.h"

namespace vopa_ros2 {
namespace {

// Attach arguments of the guards; waitables use their index (>= 0).
constexpr dds_attach_t kShutdownArg = -1;
constexpr dds_attach_t kCancelArg = -2;
constexpr dds_attach_t kChangeArg = -3;

}  // namespace

SingleThreadedExecutor::SingleThreadedExecutor()
    : cancel_guard_(dds_create_guardcondition(DDS_CYCLONEDDS_HANDLE)) {
  if (!cancel_guard_) {
    throw RclError("failed to create the executor's guard condition");
  }
}

void SingleThreadedExecutor::AddNode(std::shared_ptr<Node> node) {
  nodes_.push_back(std::move(node));
  // All ones differs from a counter that starts at zero, so the first pass rebuilds.
  generations_.push_back(~uint64_t{0});
}

void SingleThreadedExecutor::Cancel() {
  // The flag goes first, so the thread woken by the guard already sees it. A Cancel before Spin
  // makes that Spin skip its loop.
  cancelled_.store(true);
  (void)dds_set_guardcondition(cancel_guard_.get(), true);
}

void SingleThreadedExecutor::Rebuild(dds_entity_t waitset) {
  for (const dds_entity_t condition : attached_) {
    (void)dds_waitset_detach(waitset, condition);  // fails harmlessly for a deleted one
  }
  attached_.clear();
  waitables_.clear();
  for (size_t i = 0; i < nodes_.size(); ++i) {
    // Read before the list is fetched: a waitable added in between leaves this number stale, and
    // the next pass rebuilds again.
    generations_[i] = nodes_[i]->generation();
    for (auto& weak : nodes_[i]->Waitables()) {
      const auto waitable = weak.lock();
      if (!waitable) {
        continue;
      }
      // Skipped waitables use up no index: after 0 and 1, an expired one is passed over and the
      // next still gets 2.
      const dds_attach_t arg = static_cast<dds_attach_t>(waitables_.size());
      if (dds_waitset_attach(waitset, waitable->ReadCondition(), arg) != DDS_RETCODE_OK) {
        continue;
      }
      attached_.push_back(waitable->ReadCondition());
      waitables_.push_back(weak);
      const dds_entity_t status = waitable->StatusEntity();
      // Shares the reader's argument, so either event runs the same Execute.
      if (status > 0 && dds_waitset_attach(waitset, status, arg) == DDS_RETCODE_OK) {
        attached_.push_back(status);
      }
    }
  }
  // Room for everything attached, one change guard per node, and the shutdown and cancel guards: 4
  // attached entities and 2 nodes give 8.
  triggered_.assign(attached_.size() + nodes_.size() + 2, 0);
}

dds_duration_t SingleThreadedExecutor::WaitTimeout() const {
  Waitable::Clock::time_point earliest = Waitable::Clock::time_point::max();
  for (const auto& weak : waitables_) {
    if (const auto waitable = weak.lock()) {
      earliest = std::min(earliest, waitable->NextDeadline());
    }
  }
  if (earliest == Waitable::Clock::time_point::max()) {
    return DDS_INFINITY;
  }
  const auto left = earliest - Waitable::Clock::now();
  // An overdue deadline gives 0, so the wait only polls.
  return left.count() <= 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
}

void SingleThreadedExecutor::RunDueWork() {
  const auto now = Waitable::Clock::now();
  for (size_t i = 0; i < waitables_.size() && !cancelled_.load(); ++i) {
    const auto waitable = waitables_[i].lock();
    if (waitable && waitable->NextDeadline() <= now) {
      waitable->Execute();
    }
  }
}

void SingleThreadedExecutor::Spin() {
  if (nodes_.empty()) {
    return;
  }
  const std::shared_ptr<ContextState> context = nodes_.front()->context();
  if (!context->ok.load()) {
    return;
  }
  DdsHandle waitset(dds_create_waitset(DDS_CYCLONEDDS_HANDLE));
  if (!waitset) {
    throw RclError("failed to create the executor's waitset");
  }
  if (dds_waitset_attach(waitset.get(), context->shutdown_guard.get(), kShutdownArg) != DDS_RETCODE_OK ||
      dds_waitset_attach(waitset.get(), cancel_guard_.get(), kCancelArg) != DDS_RETCODE_OK) {
    throw RclError("failed to attach the executor's guard conditions");
  }
  for (const auto& node : nodes_) {
    if (dds_waitset_attach(waitset.get(), node->change_guard(), kChangeArg) != DDS_RETCODE_OK) {
      throw RclError("failed to attach the guard condition of node '" + node->GetName() + "'");
    }
  }
  // An exception may have left entries here that belong to an earlier waitset.
  attached_.clear();
  for (auto& generation : generations_) {
    // The new waitset holds no readers yet; unchanged generations would otherwise skip Rebuild.
    generation = ~uint64_t{0};
  }
  while (context->ok.load() && !cancelled_.load()) {
    bool changed = false;
    for (size_t i = 0; i < nodes_.size(); ++i) {
      changed = changed || generations_[i] != nodes_[i]->generation();
    }
    if (changed) {
      Rebuild(waitset.get());
    }
    // Deferred work (a reply waiting for its client) bounds the wait instead
    // of a sleep inside a callback.
    const dds_return_t n =
        dds_waitset_wait(waitset.get(), triggered_.data(), triggered_.size(), WaitTimeout());
    if (n < 0) {
      // Shutdown deletes the participant, which can fail a wait in progress; that is a normal end.
      if (!context->ok.load()) {
        break;
      }
      throw RclError(std::string("waiting for work failed: ") + dds_strretcode(n));
    }
    // The wait may report more triggered entities than the buffer holds.
    const size_t count =
        static_cast<size_t>(n) < triggered_.size() ? static_cast<size_t>(n) : triggered_.size();
    for (size_t i = 0; i < count && context->ok.load() && !cancelled_.load(); ++i) {
      const dds_attach_t arg = triggered_[i];
      if (arg == kChangeArg) {
        bool value = false;
        // The nodes share one argument, so all guards are reset; the generations tell which node
        // changed.
        for (const auto& node : nodes_) {
          (void)dds_take_guardcondition(node->change_guard(), &value);
        }
      } else if (arg >= 0 && static_cast<size_t>(arg) < waitables_.size()) {
        if (const auto waitable = waitables_[static_cast<size_t>(arg)].lock()) {
          waitable->Execute();
        }
      }
    }
    if (context->ok.load()) {
      RunDueWork();
    }
  }
  // Flag and guard are both cleared so that the executor can spin again without waking at once.
  cancelled_.store(false);
  bool value = false;
  (void)dds_take_guardcondition(cancel_guard_.get(), &value);
  for (const dds_entity_t condition : attached_) {
    (void)dds_waitset_detach(waitset.get(), condition);
  }
  attached_.clear();
  waitables_.clear();
}

void Spin(std::shared_ptr<Node> node) {
  SingleThreadedExecutor executor;
  executor.AddNode(std::move(node));
  executor.Spin();
}

}  // namespace vopa_ros2
