// SharedMemoryManager: this program's side of the POSIX shared-memory segment
// through which the supervisor hands walking over (ready flag, optional pose
// and target action) and takes it back (takeover flag), and through which the
// controller reports whether it drives the robot (active flag).
//
// The byte layout is shared with the supervisor and must not change: it is
// pinned by SharedStateLayout and the static_asserts below. Flags and the joint
// count are accessed atomically (acquire loads, release stores), so pose data
// written by the supervisor before it sets a flag is visible once the flag is.
//
// Owned by Core for the life of the process; only the main thread calls it,
// except YieldWalkActiveOnExit, which any thread (or a signal handler) may call
// on a way out that runs no destructors. Otherwise concurrency is with the
// supervisor process alone, by polling.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

namespace vopa_core {

// The segment as both programs see it (native byte order).
struct SharedStateLayout {
  uint8_t ready_for_walk;
  uint8_t reserved_byte;
  uint8_t padding0[2];
  uint32_t reserved_word;
  uint8_t walk_active;
  uint8_t takeover_requested;
  uint8_t handoff_pose_ready;
  uint8_t padding1;
  int32_t handoff_joint_count;
  char handoff_joint_names[22][32];
  float handoff_positions[22];
  char target_action[32];
  uint8_t reserved_tail[3280];
};

static_assert(sizeof(SharedStateLayout) == 4120, "segment size is fixed by the supervisor");
static_assert(offsetof(SharedStateLayout, ready_for_walk) == 0);
static_assert(offsetof(SharedStateLayout, reserved_byte) == 1);
static_assert(offsetof(SharedStateLayout, padding0) == 2);
static_assert(offsetof(SharedStateLayout, reserved_word) == 4);
static_assert(offsetof(SharedStateLayout, walk_active) == 8);
static_assert(offsetof(SharedStateLayout, takeover_requested) == 9);
static_assert(offsetof(SharedStateLayout, handoff_pose_ready) == 10);
static_assert(offsetof(SharedStateLayout, padding1) == 11);
static_assert(offsetof(SharedStateLayout, handoff_joint_count) == 12);
static_assert(offsetof(SharedStateLayout, handoff_joint_names) == 16);
static_assert(offsetof(SharedStateLayout, handoff_positions) == 720);
static_assert(offsetof(SharedStateLayout, target_action) == 808);
static_assert(offsetof(SharedStateLayout, reserved_tail) == 840);
static_assert(sizeof(float) == 4, "positions are 32-bit IEEE floats");
static_assert(__atomic_always_lock_free(sizeof(uint8_t), 0) && __atomic_always_lock_free(sizeof(int32_t), 0),
              "flags and count must be lock-free to be shared across processes");
static_assert(std::atomic<uint8_t*>::is_always_lock_free && std::atomic<int>::is_always_lock_free,
              "used on the exit path, also inside a signal handler");

class SharedMemoryManager {
 public:
  static constexpr size_t kSegmentSize = sizeof(SharedStateLayout);
  static constexpr int kMaxHandoffJoints = 22;
  static constexpr size_t kNameSlotSize = 32;
  static constexpr size_t kTargetActionSize = 32;
  // Owner and group only: the segment carries control requests, so nobody
  // else may write it. A supervisor running as another user shares the group.
  static constexpr mode_t kDefaultMode = 0660;

  SharedMemoryManager() = default;
  ~SharedMemoryManager();
  SharedMemoryManager(const SharedMemoryManager&) = delete;
  SharedMemoryManager& operator=(const SharedMemoryManager&) = delete;

  // create = true: create the segment with exactly `mode`, or take over one of
  // ours found at the name (left by an earlier run or made by the supervisor),
  // and zero its fields. A segment found there keeps its size when it is large
  // enough (else it grows to kSegmentSize) and its mode, narrowed to `mode` but
  // never widened. A segment owned by another user, or not a regular
  // shared-memory object, is refused.
  // create = false: attach to an existing segment without writing anything.
  bool Init(const std::string& name, bool create, mode_t mode = kDefaultMode);
  void Shutdown();

  bool IsMapped() const { return segment_ != nullptr; }
  // True when the name no longer leads to the segment mapped here: it was
  // removed (shm_unlink), or moved away (renamed) and perhaps another one made
  // at the name. The supervisor then no longer sees what this side writes.
  // Opens the name and compares device and inode; not for the per-tick path.
  bool IsUnlinked() const;
  // After the mapped segment was removed (create mode only): maps the segment
  // now at the name, or creates it anew, with the ownership and mode checks of
  // Init but without zeroing a segment found there (the supervisor may have
  // written its requests already); its size and mode are kept as Init keeps
  // them. walk_active carries over. False, with the old mapping kept, when no
  // segment can be mapped.
  bool MapAgain();
  // True only when this object created the segment; only then is it unlinked.
  bool IsCreator() const { return creator_; }

  bool IsReadyForWalk() const;
  bool IsTakeoverRequested() const;
  bool IsHandoffPoseReady() const;
  void ResetReadyForWalk();
  void ResetTakeoverRequested();
  void ConsumeHandoffPose();
  void SetWalkActive(bool active);
  // For a way out that runs no destructors (_exit from the signal thread or
  // the watchdog's handler): writes 0 to walk_active of the segment mapped
  // now, so that the supervisor never believes a dead controller drives the
  // robot. Async-signal-safe and callable from any thread, also while the main
  // thread maps the segment again; from then on the mappings this object holds
  // stay in place until the process ends.
  void YieldWalkActiveOnExit();

  // As written by the supervisor; unchecked.
  int32_t GetHandoffJointCount() const;
  // The 22 handoff positions, or null without a mapping.
  const float* GetHandoffPositions() const;
  // Slot `index` (0..21) up to its first NUL, at most 32 bytes; "" otherwise.
  std::string GetHandoffJointName(int32_t index) const;
  std::string GetTargetAction() const;

 private:
  struct OpenedSegment {
    int fd = -1;
    void* segment = nullptr;
    bool created = false;
  };
  bool InitCreate(mode_t mode);
  // Creates the segment, or opens one of ours at the name, gives it the mode
  // and size and maps it. Touches no member; on failure nothing is left open.
  bool OpenForCreator(mode_t mode, OpenedSegment& out) const;
  bool InitAttach();
  bool MapSegment();
  void ReleaseAfterFailure();
  // Makes `segment` (or none) the one YieldWalkActiveOnExit writes to.
  void PublishForExit(void* segment);
  // Unmaps a mapping no longer published, unless an exit path may still be
  // writing into it.
  void Unmap(void* segment);
  SharedStateLayout* layout() const { return static_cast<SharedStateLayout*>(segment_); }

  std::string name_;
  int fd_ = -1;
  void* segment_ = nullptr;
  bool creator_ = false;
  bool creator_mode_ = false;  // Init with create = true succeeded
  mode_t mode_ = kDefaultMode;
  // The walk_active byte of the mapping, and the number of exit paths that
  // have begun to write into one (sequentially consistent, so that a mapping
  // is unmapped only when no exit path can hold its address).
  std::atomic<uint8_t*> exit_walk_active_{nullptr};
  std::atomic<int> exit_writers_{0};
};

}  // namespace vopa_core
