// DdsHandle: single owner of one Cyclone DDS entity (participant, topic,
// reader, writer, condition, waitset); deletes it on destruction. Deleting an
// entity whose parent is already gone is harmless (the call just fails), so
// handles may outlive a shut-down context. QosPtr owns a dds_qos_t.
#pragma once

#include <dds/dds.h>

#include <memory>
#include <utility>

namespace vopa_ros2 {

class DdsHandle {
 public:
  DdsHandle() = default;
  explicit DdsHandle(dds_entity_t entity) : entity_(entity) {}
  ~DdsHandle() { Reset(); }

  DdsHandle(const DdsHandle&) = delete;
  DdsHandle& operator=(const DdsHandle&) = delete;
  DdsHandle(DdsHandle&& other) noexcept : entity_(std::exchange(other.entity_, 0)) {}
  DdsHandle& operator=(DdsHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      entity_ = std::exchange(other.entity_, 0);
    }
    return *this;
  }

  dds_entity_t get() const { return entity_; }
  explicit operator bool() const { return entity_ > 0; }

  void Reset() {
    if (entity_ > 0) {
      (void)dds_delete(entity_);
    }
    entity_ = 0;
  }

 private:
  dds_entity_t entity_ = 0;
};

struct QosDeleter {
  void operator()(dds_qos_t* qos) const { dds_delete_qos(qos); }
};
using QosPtr = std::unique_ptr<dds_qos_t, QosDeleter>;

}  // namespace vopa_ros2
