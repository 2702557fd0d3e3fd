// SupervisorSegment: plays the supervisor's side of the handoff segment. It
// maps the segment on its own (not through SharedMemoryManager) and reads and
// writes raw bytes at the fixed offsets, so tests check the layout
// independently of the controller's own struct.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace vopa_core::testing {

class SupervisorSegment {
 public:
  static constexpr size_t kSize = 4120;
  static constexpr size_t kReadyForWalk = 0;
  static constexpr size_t kWalkActive = 8;
  static constexpr size_t kTakeoverRequested = 9;
  static constexpr size_t kHandoffPoseReady = 10;
  static constexpr size_t kJointCount = 12;
  static constexpr size_t kJointNames = 16;
  static constexpr size_t kPositions = 720;
  static constexpr size_t kTargetAction = 808;
  static constexpr size_t kReservedTail = 840;

  // Creates a new segment of the fixed size at `name`, as a supervisor that
  // removed the old one does; false when one is there already.
  static bool Create(const std::string& name, mode_t mode = 0660) {
    const int fd = shm_open(name.c_str(), O_CREAT | O_EXCL | O_RDWR, mode);
    if (fd < 0) return false;
    const bool sized = ftruncate(fd, static_cast<off_t>(kSize)) == 0;
    close(fd);
    return sized;
  }

  // Maps an existing segment; ok() tells whether it worked.
  explicit SupervisorSegment(const std::string& name) {
    fd_ = shm_open(name.c_str(), O_RDWR, 0);
    if (fd_ < 0) return;
    void* p = mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, 0);
    if (p != MAP_FAILED) bytes_ = static_cast<uint8_t*>(p);
  }
  ~SupervisorSegment() {
    if (bytes_) munmap(bytes_, kSize);
    if (fd_ >= 0) close(fd_);
  }
  SupervisorSegment(const SupervisorSegment&) = delete;
  SupervisorSegment& operator=(const SupervisorSegment&) = delete;

  bool ok() const { return bytes_ != nullptr; }
  uint8_t* bytes() { return bytes_; }

  uint8_t Byte(size_t offset) const { return __atomic_load_n(bytes_ + offset, __ATOMIC_ACQUIRE); }
  void SetByte(size_t offset, uint8_t v) { __atomic_store_n(bytes_ + offset, v, __ATOMIC_RELEASE); }

  int32_t JointCount() const {
    int32_t v;
    std::memcpy(&v, bytes_ + kJointCount, sizeof(v));
    return v;
  }

  // Writes the pose as the supervisor does: data first, then the flag.
  void WritePose(const std::vector<std::string>& names, const std::vector<float>& positions) {
    for (size_t i = 0; i < names.size() && i < 22; ++i) {
      std::memset(bytes_ + kJointNames + 32 * i, 0, 32);
      std::memcpy(bytes_ + kJointNames + 32 * i, names[i].data(), std::min<size_t>(32, names[i].size()));
    }
    for (size_t i = 0; i < positions.size() && i < 22; ++i) {
      std::memcpy(bytes_ + kPositions + 4 * i, &positions[i], 4);
    }
    int32_t count = static_cast<int32_t>(names.size());
    __atomic_store_n(reinterpret_cast<int32_t*>(bytes_ + kJointCount), count, __ATOMIC_RELEASE);
    SetByte(kHandoffPoseReady, 1);
  }
  void WriteTargetAction(const std::string& action) {
    std::memset(bytes_ + kTargetAction, 0, 32);
    std::memcpy(bytes_ + kTargetAction, action.data(), std::min<size_t>(32, action.size()));
  }
  // Hand walking over: optional target, then the ready flag last.
  void HandOver(const std::string& target = "") {
    WriteTargetAction(target);
    SetByte(kReadyForWalk, 1);
  }
  void RequestTakeover() { SetByte(kTakeoverRequested, 1); }

 private:
  int fd_ = -1;
  uint8_t* bytes_ = nullptr;
};

}  // namespace vopa_core::testing
