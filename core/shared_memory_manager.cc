#include "core/shared_memory_manager.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace vopa_core {

namespace {

std::string ErrnoText(int err) { return std::strerror(err); }

// The acquire load pairs with a release store: data written before the flag was raised that way is
// visible once it reads true.
bool LoadFlag(const uint8_t* byte) { return __atomic_load_n(byte, __ATOMIC_ACQUIRE) != 0; }

void StoreFlag(uint8_t* byte, bool value) {
  __atomic_store_n(byte, static_cast<uint8_t>(value ? 1 : 0), __ATOMIC_RELEASE);
}

// walk_active is written by the main thread and by an exit path on another
// thread: both write it in the single total order of the exit protocol.
void StoreWalkActive(uint8_t* byte, bool value) {
  __atomic_store_n(byte, static_cast<uint8_t>(value ? 1 : 0), __ATOMIC_SEQ_CST);
}

// Copies a NUL-padded text field; a field without a NUL is taken whole.
std::string ReadText(const char* field, size_t size) {
  char copy[64];
  // The length is searched in a private copy, so another process changing the field meanwhile
  // cannot affect the scan.
  std::memcpy(copy, field, size);
  size_t len = 0;
  while (len < size && copy[len] != '\0') ++len;
  return std::string(copy, len);
}

// Opening an existing segment can race with its removal by someone else;
// a few retries of create-or-open settle it.
constexpr int kOpenAttempts = 3;

}  // namespace

SharedMemoryManager::~SharedMemoryManager() { Shutdown(); }

bool SharedMemoryManager::Init(const std::string& name, bool create, mode_t mode) {
  // Releases what an earlier Init acquired, so calling Init again leaks no mapping or descriptor.
  Shutdown();
  name_ = name;
  return create ? InitCreate(mode & 0777) : InitAttach();
}

bool SharedMemoryManager::InitCreate(mode_t mode) {
  mode_ = mode;
  OpenedSegment opened;
  if (!OpenForCreator(mode, opened)) {
    ReleaseAfterFailure();
    return false;
  }
  fd_ = opened.fd;
  segment_ = opened.segment;
  creator_ = opened.created;

  // Zero every field; padding bytes are left as they are.
  SharedStateLayout* s = layout();
  StoreFlag(&s->ready_for_walk, false);
  s->reserved_byte = 0;
  s->reserved_word = 0;
  StoreWalkActive(&s->walk_active, false);
  StoreFlag(&s->takeover_requested, false);
  StoreFlag(&s->handoff_pose_ready, false);
  __atomic_store_n(&s->handoff_joint_count, 0, __ATOMIC_RELEASE);
  std::memset(s->handoff_joint_names, 0, sizeof(s->handoff_joint_names));
  std::memset(s->handoff_positions, 0, sizeof(s->handoff_positions));
  std::memset(s->target_action, 0, sizeof(s->target_action));
  std::memset(s->reserved_tail, 0, sizeof(s->reserved_tail));

  PublishForExit(segment_);
  creator_mode_ = true;
  spdlog::info("[SHM] Created and initialized shared memory '{}'", name_);
  return true;
}

bool SharedMemoryManager::OpenForCreator(mode_t mode, OpenedSegment& out) const {
  bool created = false;
  int fd = -1;
  for (int attempt = 0; attempt < kOpenAttempts && fd < 0; ++attempt) {
    fd = shm_open(name_.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    if (fd >= 0) {
      created = true;
      break;
    }
    if (errno != EEXIST) break;
    // A segment is already there: reuse it only when it is ours.
    fd = shm_open(name_.c_str(), O_RDWR, 0);
    if (fd < 0 && errno == ENOENT) continue;
  }
  if (fd < 0) {
    spdlog::error("[SHM] Failed to open shared memory '{}': {}", name_, ErrnoText(errno));
    return false;
  }
  // Closes the descriptor, and unlinks a segment created here, on every failure below.
  auto fail = [&] {
    close(fd);
    if (created) shm_unlink(name_.c_str());
    return false;
  };

  // A segment found at the name is the supervisor's as much as ours: it may
  // have chosen a narrower mode and a larger size for its own mapping. Its
  // mode is only ever narrowed to ours, and it only grows to hold the layout.
  mode_t new_mode = mode;
  bool set_mode = true;
  bool resize = true;
  if (!created) {
    struct stat st {};
    if (fstat(fd, &st) != 0) {
      spdlog::error("[SHM] Failed to inspect shared memory '{}': {}", name_, ErrnoText(errno));
      return fail();
    }
    if (!S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
      spdlog::error("[SHM] Refusing shared memory '{}': owned by uid {}, this process runs as uid {}", name_,
                    st.st_uid, geteuid());
      return fail();
    }
    new_mode = st.st_mode & mode & 0777;
    set_mode = new_mode != (st.st_mode & 0777);
    resize = st.st_size < static_cast<off_t>(kSegmentSize);
  }
  // The umask may have narrowed the mode of a new segment: set exactly the chosen one.
  if (set_mode && fchmod(fd, new_mode) != 0) {
    if (!created) {
      spdlog::error("[SHM] Failed to set mode of shared memory '{}': {}", name_, ErrnoText(errno));
      return fail();
    }
    spdlog::warn("[SHM] Failed to set mode of shared memory '{}': {}", name_, ErrnoText(errno));
  }

  if (resize && ftruncate(fd, static_cast<off_t>(kSegmentSize)) != 0) {
    spdlog::error("[SHM] Failed to resize shared memory: {}", ErrnoText(errno));
    return fail();
  }
  void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    spdlog::error("[SHM] mmap failed: {}", ErrnoText(errno));
    return fail();
  }
  out.fd = fd;
  out.segment = p;
  out.created = created;
  return true;
}

bool SharedMemoryManager::IsUnlinked() const {
  struct stat mapped {};
  if (fd_ < 0 || fstat(fd_, &mapped) != 0) return false;
  if (mapped.st_nlink == 0) return true;
  // Still linked somewhere, perhaps under another name. Non-blocking: a FIFO
  // put at the name must not hold the control loop.
  const int fd = shm_open(name_.c_str(), O_RDONLY | O_NONBLOCK, 0);
  if (fd < 0) {
    // Nothing at the name, or something this process cannot open (ours it could).
    return errno == ENOENT || errno == EACCES || errno == ELOOP;
  }
  struct stat named {};
  const bool inspected = fstat(fd, &named) == 0;
  close(fd);
  return inspected && (named.st_dev != mapped.st_dev || named.st_ino != mapped.st_ino);
}

bool SharedMemoryManager::MapAgain() {
  if (segment_ == nullptr || !creator_mode_) return false;
  // The removed segment has no name left to unlink: whatever is at the name now is not it.
  creator_ = false;
  OpenedSegment opened;
  if (!OpenForCreator(mode_, opened)) return false;
  // What this process reports carries over; the supervisor's requests are read from the new segment.
  const bool walk_active = LoadFlag(&layout()->walk_active);
  void* const old_segment = segment_;
  close(fd_);
  fd_ = opened.fd;
  segment_ = opened.segment;
  // One found at the name was made by someone else and stays theirs.
  creator_ = opened.created;
  StoreWalkActive(&layout()->walk_active, walk_active);
  PublishForExit(segment_);
  // An exit path already under way may have written the old mapping: it ends the process, so nothing drives.
  if (exit_writers_.load() != 0) StoreWalkActive(&layout()->walk_active, false);
  Unmap(old_segment);
  spdlog::info("[SHM] Mapped shared memory '{}' again ({})", name_,
               opened.created ? "created anew" : "the segment now at that name");
  return true;
}

bool SharedMemoryManager::InitAttach() {
  creator_mode_ = false;
  fd_ = shm_open(name_.c_str(), O_RDWR, 0);
  if (fd_ < 0) {
    spdlog::error("[SHM] Failed to open shared memory '{}': {}", name_, ErrnoText(errno));
    ReleaseAfterFailure();
    return false;
  }
  // Touching a mapping beyond the object's end faults the process.
  struct stat st {};
  if (fstat(fd_, &st) != 0 || st.st_size < static_cast<off_t>(kSegmentSize)) {
    spdlog::error("[SHM] Shared memory '{}' is smaller than {} bytes", name_, kSegmentSize);
    ReleaseAfterFailure();
    return false;
  }
  if (!MapSegment()) {
    ReleaseAfterFailure();
    return false;
  }
  PublishForExit(segment_);
  spdlog::info("[SHM] Attached to existing shared memory '{}'", name_);
  return true;
}

// Needs fd_ open on an object of at least kSegmentSize bytes. On failure segment_ stays as it was
// and the caller does the cleanup.
bool SharedMemoryManager::MapSegment() {
  void* p = mmap(nullptr, kSegmentSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
  if (p == MAP_FAILED) {
    spdlog::error("[SHM] mmap failed: {}", ErrnoText(errno));
    return false;
  }
  segment_ = p;
  return true;
}

// Leaves the object holding nothing. The name is unlinked only when this
// object created it a moment ago; a reused segment is never removed here.
void SharedMemoryManager::ReleaseAfterFailure() {
  if (segment_ != nullptr) {
    PublishForExit(nullptr);
    Unmap(segment_);
    segment_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (creator_ && !name_.empty()) shm_unlink(name_.c_str());
  creator_ = false;
  name_.clear();
}

void SharedMemoryManager::Shutdown() {
  if (segment_ != nullptr) {
    PublishForExit(nullptr);
    Unmap(segment_);
    segment_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
  if (creator_ && !name_.empty()) {
    shm_unlink(name_.c_str());
    creator_ = false;
    spdlog::info("[SHM] Unlinked shared memory '{}'", name_);
  }
  creator_ = false;
  creator_mode_ = false;
  name_.clear();
}

bool SharedMemoryManager::IsReadyForWalk() const { return segment_ && LoadFlag(&layout()->ready_for_walk); }

bool SharedMemoryManager::IsTakeoverRequested() const {
  return segment_ && LoadFlag(&layout()->takeover_requested);
}

bool SharedMemoryManager::IsHandoffPoseReady() const {
  return segment_ && LoadFlag(&layout()->handoff_pose_ready);
}

void SharedMemoryManager::ResetReadyForWalk() {
  if (segment_) StoreFlag(&layout()->ready_for_walk, false);
}

void SharedMemoryManager::ResetTakeoverRequested() {
  if (segment_) StoreFlag(&layout()->takeover_requested, false);
}

// Lowers only the ready flag; the joint count, names and positions stay in the segment.
void SharedMemoryManager::ConsumeHandoffPose() {
  if (segment_) StoreFlag(&layout()->handoff_pose_ready, false);
}

void SharedMemoryManager::SetWalkActive(bool active) {
  if (!segment_) return;
  StoreWalkActive(&layout()->walk_active, active);
  // A 1 written after an exit path cleared the byte would outlive the process.
  if (active && exit_writers_.load() != 0) StoreWalkActive(&layout()->walk_active, false);
}

// Announces itself before it takes the address: a mapping whose address it
// may hold is then never unmapped, and a 1 stored after its 0 is taken back.
void SharedMemoryManager::YieldWalkActiveOnExit() {
  exit_writers_.fetch_add(1);
  if (uint8_t* byte = exit_walk_active_.load()) StoreWalkActive(byte, false);
}

void SharedMemoryManager::PublishForExit(void* segment) {
  exit_walk_active_.store(segment != nullptr ? &static_cast<SharedStateLayout*>(segment)->walk_active
                                             : nullptr);
}

void SharedMemoryManager::Unmap(void* segment) {
  if (exit_writers_.load() == 0) munmap(segment, kSegmentSize);
}

// The count comes back exactly as stored, with no limit to kMaxHandoffJoints applied.
int32_t SharedMemoryManager::GetHandoffJointCount() const {
  if (!segment_) return 0;
  return __atomic_load_n(&layout()->handoff_joint_count, __ATOMIC_ACQUIRE);
}

// Points into the live mapping rather than a copy: the values can change under the reader, and the
// pointer ends with Shutdown or another Init.
const float* SharedMemoryManager::GetHandoffPositions() const {
  return segment_ ? layout()->handoff_positions : nullptr;
}

std::string SharedMemoryManager::GetHandoffJointName(int32_t index) const {
  // An index outside 0 to kMaxHandoffJoints - 1 gives an empty name instead of reading past the
  // name table.
  if (!segment_ || index < 0 || index >= kMaxHandoffJoints) return std::string();
  return ReadText(layout()->handoff_joint_names[index], kNameSlotSize);
}

std::string SharedMemoryManager::GetTargetAction() const {
  if (!segment_) return std::string();
  return ReadText(layout()->target_action, kTargetActionSize);
}

}  // namespace vopa_core
