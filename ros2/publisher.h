// Publisher<T>: one ROS 2 publisher, a DDS writer on the topic "rt<name>" with
// the type named by T's IDL. Created by Node::CreatePublisher and shared by
// its users; Publish may be called from any thread (a lock serialises the
// conversion).
//
// Allocation: at a steady message size the conversion into the C sample
// reuses the publisher's scratch and allocates nothing, but dds_write
// allocates inside Cyclone while it serialises and delivers the sample (two
// to three allocations per 22-joint JointCommandArray, depending on the
// readers matched), so Publish is not allocation-free.
#pragma once

#include <dds/dds.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ros2/context.h"
#include "ros2/dds_handle.h"
#include "ros2/errors.h"
#include "ros2/messages.h"
#include "ros2/qos.h"

namespace vopa_ros2 {

template <typename T>
class Publisher {
 public:
  using SharedPtr = std::shared_ptr<Publisher>;
  using Traits = MessageTraits<T>;

  // `topic_name` is the fully qualified ROS name. Throws RclError when the
  // middleware refuses the topic or the writer.
  Publisher(std::shared_ptr<ContextState> context, const std::string& topic_name, const QoS& qos)
      : context_(std::move(context)), topic_name_(topic_name) {
    const QosPtr dds_qos = qos.ToDds(true);
    const std::string dds_name = "rt" + topic_name_;
    topic_ = DdsHandle(dds_create_topic(context_->participant, Traits::Descriptor(), dds_name.c_str(),
                                        dds_qos.get(), nullptr));
    if (!topic_) {
      throw RclError("failed to create topic '" + dds_name + "': " + dds_strretcode(topic_.get()));
    }
    writer_ = DdsHandle(dds_create_writer(context_->participant, topic_.get(), dds_qos.get(), nullptr));
    if (!writer_) {
      throw RclError("failed to create writer on '" + dds_name + "': " + dds_strretcode(writer_.get()));
    }
  }

  // False when the context is shut down or the middleware refuses the write.
  bool Publish(const T& message) {
    if (!context_->ok.load()) {
      return false;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    typename Traits::DdsType sample{};
    Traits::ToDds(message, sample, scratch_);
    return dds_write(writer_.get(), &sample) == DDS_RETCODE_OK;
  }

  const std::string& GetTopicName() const { return topic_name_; }

  // Number of subscriptions currently matched.
  size_t GetSubscriptionCount() const {
    dds_publication_matched_status_t status{};
    if (dds_get_publication_matched_status(writer_.get(), &status) != DDS_RETCODE_OK) {
      return 0;
    }
    return status.current_count;
  }

  dds_entity_t writer() const { return writer_.get(); }

  // Keeps the endpoint listed in the ROS 2 graph while it exists.
  void AddGraphToken(std::shared_ptr<void> token) { graph_tokens_.push_back(std::move(token)); }

 private:
  std::shared_ptr<ContextState> context_;
  std::string topic_name_;
  DdsHandle topic_;
  DdsHandle writer_;
  std::mutex mutex_;
  typename Traits::Scratch scratch_;
  std::vector<std::shared_ptr<void>> graph_tokens_;
};

}  // namespace vopa_ros2
