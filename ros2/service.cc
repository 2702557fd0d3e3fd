/*
 * Tells whether a service client can receive its reply yet, by matching the "clientid" in the user
 * data of its request writer against that of the reply readers, and logs dropped replies.
 */
#include "ros2/service.h"

#include <spdlog/spdlog.h>

namespace vopa_ros2::detail {
namespace {

struct EndpointDeleter {
  void operator()(dds_builtintopic_endpoint_t* endpoint) const { dds_builtintopic_free_endpoint(endpoint); }
};
using EndpointPtr = std::unique_ptr<dds_builtintopic_endpoint_t, EndpointDeleter>;

}  // namespace

ClientPresence FindClientReplyReader(dds_entity_t request_reader, dds_entity_t reply_writer,
                                     dds_instance_handle_t request_writer) {
  const EndpointPtr writer(dds_get_matched_publication_data(request_reader, request_writer));
  // No data for the writer means it is no longer matched, so nobody awaits the reply.
  if (!writer) {
    return ClientPresence::kGone;
  }
  const auto client_id = FindUserDataValue(writer->qos, "clientid");
  if (!client_id) {
    return ClientPresence::kPresent;  // an older client that does not name itself
  }
  const dds_return_t count = dds_get_matched_subscriptions(reply_writer, nullptr, 0);
  if (count <= 0) {
    // The client exists, but no reply reader is matched yet; an error counts the same.
    return ClientPresence::kMaybe;
  }
  std::vector<dds_instance_handle_t> readers(static_cast<size_t>(count));
  const dds_return_t got = dds_get_matched_subscriptions(reply_writer, readers.data(), readers.size());
  // Matches can change between the two calls: with count 2 and got 3, only two handles were
  // stored. A negative got skips the loop.
  for (dds_return_t i = 0; i < got && i < count; ++i) {
    const EndpointPtr reader(
        dds_get_matched_subscription_data(reply_writer, readers[static_cast<size_t>(i)]));
    if (reader && FindUserDataValue(reader->qos, "clientid") == client_id) {
      return ClientPresence::kPresent;
    }
  }
  return ClientPresence::kMaybe;
}

void LogDroppedReply(const std::string& service_name, int64_t sequence_number, const char* reason) {
  spdlog::warn("[ROS2] Service {}: reply to request #{} dropped: {}", service_name, sequence_number, reason);
}

}  // namespace vopa_ros2::detail
