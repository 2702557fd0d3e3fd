// Subscription<T>: one ROS 2 subscription, a DDS reader on "rt<name>" whose
// callback runs on the thread that spins the node's executor. Samples without
// data (a writer leaving or unregistering) are taken and dropped, never handed
// to the callback. Created by Node::CreateSubscription.
//
// Allocation: the message handed to the callback is reused for the next
// sample unless the callback kept a reference, so at a steady size the
// conversion into it allocates nothing. dds_take does allocate inside
// Cyclone: it deserialises every string and sequence of the loaned sample
// afresh and frees them when the loan returns (24 allocations for a 22-joint
// JointStateArray: the names, the element sequence and the frame id).
//
// Loans: every loaned read or take on reader() must use an array of exactly
// kSubscriptionLoanSize slots and ask for that many samples. Cyclone 0.10
// caches one loan per reader, sized by the largest count ever asked for, and
// writes all of its slots into the caller's pointer array whenever it hands
// that cached loan out: a smaller array (a test peeking with 2 slots) is
// overrun at once, and a larger request grows the loan past the array that
// Execute passes.
#pragma once

#include <dds/dds.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ros2/context.h"
#include "ros2/dds_handle.h"
#include "ros2/errors.h"
#include "ros2/messages.h"
#include "ros2/qos.h"
#include "ros2/waitable.h"

namespace vopa_ros2 {

// Slots of every loaned read or take on a Subscription's reader(); see above.
inline constexpr int32_t kSubscriptionLoanSize = 8;

template <typename T>
class Subscription : public Waitable {
 public:
  using SharedPtr = std::shared_ptr<Subscription>;
  using Traits = MessageTraits<T>;
  using Callback = std::function<void(std::shared_ptr<const T>)>;

  Subscription(std::shared_ptr<ContextState> context, const std::string& topic_name, const QoS& qos,
               Callback callback)
      : context_(std::move(context)), topic_name_(topic_name), callback_(std::move(callback)) {
    const QosPtr dds_qos = qos.ToDds(false);
    const std::string dds_name = "rt" + topic_name_;
    topic_ = DdsHandle(dds_create_topic(context_->participant, Traits::Descriptor(), dds_name.c_str(),
                                        dds_qos.get(), nullptr));
    if (!topic_) {
      throw RclError("failed to create topic '" + dds_name + "': " + dds_strretcode(topic_.get()));
    }
    reader_ = DdsHandle(dds_create_reader(context_->participant, topic_.get(), dds_qos.get(), nullptr));
    if (!reader_) {
      throw RclError("failed to create reader on '" + dds_name + "': " + dds_strretcode(reader_.get()));
    }
    read_condition_ = DdsHandle(dds_create_readcondition(reader_.get(), DDS_ANY_STATE));
    if (!read_condition_) {
      throw RclError("failed to create read condition on '" + dds_name + "'");
    }
  }

  const std::string& GetTopicName() const { return topic_name_; }

  // Number of publishers currently matched.
  size_t GetPublisherCount() const {
    dds_subscription_matched_status_t status{};
    if (dds_get_subscription_matched_status(reader_.get(), &status) != DDS_RETCODE_OK) {
      return 0;
    }
    return status.current_count;
  }

  dds_entity_t reader() const { return reader_.get(); }

  // Keeps the endpoint listed in the ROS 2 graph while it exists.
  void AddGraphToken(std::shared_ptr<void> token) { graph_tokens_.push_back(std::move(token)); }
  dds_entity_t ReadCondition() const override { return read_condition_.get(); }

  void Execute() override {
    for (;;) {
      void* samples[kSubscriptionLoanSize] = {};
      dds_sample_info_t infos[kSubscriptionLoanSize];
      const int32_t n = dds_take(reader_.get(), samples, infos, kSubscriptionLoanSize, kSubscriptionLoanSize);
      if (n <= 0) {
        return;
      }
      detail::LoanGuard loans(reader_.get(), samples, n);
      for (int32_t i = 0; i < n; ++i) {
        if (!infos[i].valid_data) {
          continue;
        }
        if (!message_ || message_.use_count() > 1) {
          message_ = std::make_shared<T>();
        }
        Traits::FromDds(*static_cast<const typename Traits::DdsType*>(samples[i]), *message_);
        callback_(message_);
      }
      if (n < kSubscriptionLoanSize) {
        return;
      }
    }
  }

 private:
  std::shared_ptr<ContextState> context_;
  std::string topic_name_;
  Callback callback_;
  DdsHandle topic_;
  DdsHandle reader_;
  DdsHandle read_condition_;
  std::shared_ptr<T> message_;
  std::vector<std::shared_ptr<void>> graph_tokens_;
};

}  // namespace vopa_ros2
