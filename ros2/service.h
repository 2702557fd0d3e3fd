// Service<S>: one ROS 2 service server as ROS 2's Cyclone middleware lays it
// out: a request reader on "rq<name>Request" and a reply writer on
// "rr<name>Reply", both announcing the same "serviceid=<id>;" in their user
// data. Every request carries the client's 8-byte id and a sequence number;
// the reply echoes both so the client can pick out its own answers. Created by
// Node::CreateService and owned through shared pointers.
//
// The callback runs on the thread that spins the node's executor and fills
// the response. That thread also delivers every subscription, so a reply
// never waits there: a reply whose client has no matched reply reader yet
// (written now, it would be lost) is parked in a bounded list and sent once
// the reader matches (the reply writer's publication-matched status wakes the
// executor), or dropped with a log line after kReplyMatchWait.
#pragma once

#include <dds/dds.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ros2/context.h"
#include "ros2/dds_handle.h"
#include "ros2/errors.h"
#include "ros2/messages.h"
#include "ros2/qos.h"
#include "ros2/user_data.h"
#include "ros2/waitable.h"

namespace vopa_ros2 {

namespace detail {

enum class ClientPresence { kPresent, kMaybe, kGone };

// Whether the client that wrote through `request_writer` has a reply reader
// matched by `reply_writer`; clients without a "clientid" count as present.
ClientPresence FindClientReplyReader(dds_entity_t request_reader, dds_entity_t reply_writer,
                                     dds_instance_handle_t request_writer);

// Logs that the reply to request `sequence_number` of `service_name` was not
// sent, and why.
void LogDroppedReply(const std::string& service_name, int64_t sequence_number, const char* reason);

}  // namespace detail

template <typename S>
class Service : public Waitable {
 public:
  using SharedPtr = std::shared_ptr<Service>;
  using Traits = ServiceTraits<S>;
  using Request = typename Traits::Request;
  using Response = typename Traits::Response;
  using Callback = std::function<void(std::shared_ptr<Request>, std::shared_ptr<Response>)>;

  // How long a reply waits for the client's reply reader to be matched; a
  // reply written before that would be lost to a client that just appeared.
  static constexpr std::chrono::milliseconds kReplyMatchWait{100};
  // Replies that may wait at once; beyond it the oldest is dropped, so a
  // client that never reads its replies cannot grow the list.
  static constexpr size_t kMaxPendingReplies = 16;

  Service(std::shared_ptr<ContextState> context, const std::string& service_name, const QoS& qos,
          Callback callback)
      : context_(std::move(context)), service_name_(service_name), callback_(std::move(callback)) {
    const dds_entity_t participant = context_->participant;
    const std::string user_data = "serviceid=" + MakeClientServiceId(participant) + ";";
    const QosPtr reader_qos = qos.ToDds(false);
    const QosPtr writer_qos = qos.ToDds(true);
    dds_qset_userdata(reader_qos.get(), user_data.data(), user_data.size());
    dds_qset_userdata(writer_qos.get(), user_data.data(), user_data.size());
    const std::string request_name = "rq" + service_name_ + "Request";
    const std::string reply_name = "rr" + service_name_ + "Reply";
    request_topic_ = DdsHandle(dds_create_topic(participant, Traits::RequestDescriptor(),
                                                request_name.c_str(), reader_qos.get(), nullptr));
    reply_topic_ = DdsHandle(dds_create_topic(participant, Traits::ResponseDescriptor(), reply_name.c_str(),
                                              writer_qos.get(), nullptr));
    if (!request_topic_ || !reply_topic_) {
      throw RclError("failed to create the topics of service '" + service_name_ + "'");
    }
    request_reader_ =
        DdsHandle(dds_create_reader(participant, request_topic_.get(), reader_qos.get(), nullptr));
    reply_writer_ = DdsHandle(dds_create_writer(participant, reply_topic_.get(), writer_qos.get(), nullptr));
    if (!request_reader_ || !reply_writer_) {
      throw RclError("failed to create the endpoints of service '" + service_name_ + "'");
    }
    read_condition_ = DdsHandle(dds_create_readcondition(request_reader_.get(), DDS_ANY_STATE));
    if (!read_condition_) {
      throw RclError("failed to create the read condition of service '" + service_name_ + "'");
    }
    // Only a newly matched reader wakes the executor through the writer.
    if (dds_set_status_mask(reply_writer_.get(), DDS_PUBLICATION_MATCHED_STATUS) != DDS_RETCODE_OK) {
      throw RclError("failed to set the status mask of service '" + service_name_ + "'");
    }
    pending_.reserve(kMaxPendingReplies);
  }

  const std::string& GetServiceName() const { return service_name_; }
  dds_entity_t request_reader() const { return request_reader_.get(); }
  dds_entity_t reply_writer() const { return reply_writer_.get(); }

  // Keeps the endpoint listed in the ROS 2 graph while it exists.
  void AddGraphToken(std::shared_ptr<void> token) { graph_tokens_.push_back(std::move(token)); }
  dds_entity_t ReadCondition() const override { return read_condition_.get(); }
  dds_entity_t StatusEntity() const override { return reply_writer_.get(); }
  Clock::time_point NextDeadline() const override {
    // Parked in arrival order with the same wait, so the first is due first.
    return pending_.empty() ? Clock::time_point::max() : pending_.front().deadline;
  }

  void Execute() override {
    // Reading the status clears it, so a match that follows the checks below
    // wakes the executor again.
    dds_publication_matched_status_t matched{};
    (void)dds_get_publication_matched_status(reply_writer_.get(), &matched);
    SendPendingReplies();
    for (;;) {
      void* samples[1] = {nullptr};
      dds_sample_info_t info;
      const int32_t n = dds_take(request_reader_.get(), samples, &info, 1, 1);
      if (n <= 0) {
        return;
      }
      auto request = std::make_shared<Request>();
      uint64_t client_guid = 0;
      int64_t sequence_number = 0;
      {
        detail::LoanGuard loan(request_reader_.get(), samples, n);
        if (!info.valid_data) {
          continue;
        }
        const auto& sample = *static_cast<const typename Traits::DdsRequest*>(samples[0]);
        client_guid = sample.client_guid;
        sequence_number = sample.sequence_number;
        Traits::RequestFromDds(sample, *request);
      }
      auto response = std::make_shared<Response>();
      callback_(request, response);
      Reply(PendingReply{client_guid, sequence_number, info.publication_handle, std::move(*response),
                         Clock::now() + kReplyMatchWait});
    }
  }

 private:
  struct PendingReply {
    uint64_t client_guid = 0;
    int64_t sequence_number = 0;
    dds_instance_handle_t request_writer = 0;
    Response response;
    Clock::time_point deadline;
  };

  void Reply(PendingReply&& reply) {
    switch (detail::FindClientReplyReader(request_reader_.get(), reply_writer_.get(), reply.request_writer)) {
      case detail::ClientPresence::kPresent:
        Write(reply);
        return;
      case detail::ClientPresence::kGone:
        return;  // the client left; nobody to answer
      case detail::ClientPresence::kMaybe:
        break;
    }
    if (pending_.size() >= kMaxPendingReplies) {
      LogDropped(pending_.front(), "too many replies are waiting for their clients");
      pending_.erase(pending_.begin());
    }
    pending_.push_back(std::move(reply));
  }

  // Sends what can go now, drops what is due or whose client left; keeps the
  // rest in order.
  void SendPendingReplies() {
    const auto now = Clock::now();
    auto keep = pending_.begin();
    for (auto it = pending_.begin(); it != pending_.end(); ++it) {
      const auto presence =
          detail::FindClientReplyReader(request_reader_.get(), reply_writer_.get(), it->request_writer);
      if (presence == detail::ClientPresence::kPresent) {
        Write(*it);
      } else if (presence == detail::ClientPresence::kMaybe && it->deadline <= now) {
        LogDropped(*it, "the client's reply reader did not match in time");
      } else if (presence == detail::ClientPresence::kMaybe) {
        if (keep != it) {
          *keep = std::move(*it);
        }
        ++keep;
      }
    }
    pending_.erase(keep, pending_.end());
  }

  void Write(const PendingReply& pending) {
    typename Traits::DdsResponse reply{};
    Traits::ResponseToDds(pending.response, reply);
    reply.client_guid = pending.client_guid;
    reply.sequence_number = pending.sequence_number;
    (void)dds_write(reply_writer_.get(), &reply);
  }

  void LogDropped(const PendingReply& pending, const char* reason) const {
    detail::LogDroppedReply(service_name_, pending.sequence_number, reason);
  }

  std::shared_ptr<ContextState> context_;
  std::string service_name_;
  Callback callback_;
  DdsHandle request_topic_;
  DdsHandle reply_topic_;
  DdsHandle request_reader_;
  DdsHandle reply_writer_;
  DdsHandle read_condition_;
  std::vector<std::shared_ptr<void>> graph_tokens_;
  std::vector<PendingReply> pending_;  // spin thread only; capacity kMaxPendingReplies
};

}  // namespace vopa_ros2
