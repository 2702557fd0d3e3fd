// Endpoint user data as ROS 2's Cyclone middleware writes it: a list of
// "key=value;" pairs. Services announce "serviceid=<id>;" on their request
// reader and reply writer, clients "clientid=<id>;" on their request writer
// and reply reader, so that either side can pair the two endpoints of its
// peer. Pure helpers, callable from any thread.
#pragma once

#include <dds/dds.h>

#include <optional>
#include <string>

namespace vopa_ros2 {

// The value of `key` in a "k=v;k=v;" list, if present.
std::optional<std::string> FindUserDataValue(const std::string& user_data, const std::string& key);

// The same, read from the USER_DATA policy of `qos` (null gives nothing).
std::optional<std::string> FindUserDataValue(const dds_qos_t* qos, const std::string& key);

// A process-unique id for one client or service, derived from the
// participant's GUID and a counter, printed as dot-separated hex bytes.
std::string MakeClientServiceId(dds_entity_t participant);

}  // namespace vopa_ros2
