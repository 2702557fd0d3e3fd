/*
 * Looks up keys in endpoint user data and builds the ids announced there; the QoS overload copies
 * the policy's bytes into a string and passes it to the text overload.
 */
#include "ros2/user_data.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace vopa_ros2 {

std::optional<std::string> FindUserDataValue(const std::string& user_data, const std::string& key) {
  size_t pos = 0;
  while (pos < user_data.size()) {
    size_t end = user_data.find(';', pos);
    if (end == std::string::npos) {
      end = user_data.size();
    }
    const size_t eq = user_data.find('=', pos);
    // The '=' must lie inside this entry: in "a;clientid=x;" the first entry ends at 1 but the '='
    // found is at 10, so the entry is skipped.
    if (eq != std::string::npos && eq < end && user_data.compare(pos, eq - pos, key) == 0 &&
        eq - pos == key.size()) {
      return user_data.substr(eq + 1, end - eq - 1);
    }
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> FindUserDataValue(const dds_qos_t* qos, const std::string& key) {
  if (qos == nullptr) {
    return std::nullopt;
  }
  void* value = nullptr;
  size_t size = 0;
  if (!dds_qget_userdata(qos, &value, &size) || value == nullptr) {
    return std::nullopt;
  }
  std::string text(static_cast<const char*>(value), size);
  dds_free(value);
  return FindUserDataValue(text, key);
}

std::string MakeClientServiceId(dds_entity_t participant) {
  static std::atomic<uint32_t> counter{0};
  dds_guid_t guid;
  std::memset(&guid, 0, sizeof(guid));
  (void)dds_get_guid(participant, &guid);
  const uint32_t n = ++counter;
  // Overwriting the last four GUID bytes with the counter keeps ids of one participant distinct
  // until the counter wraps.
  std::memcpy(guid.v + 12, &n, sizeof(n));
  std::string id;
  char byte[4];
  for (size_t i = 0; i < sizeof(guid.v); ++i) {
    // Only the first byte is zero-padded: bytes 0x01, 0x0a print as "01.a".
    std::snprintf(byte, sizeof(byte), i == 0 ? "%02x" : ".%x", guid.v[i]);
    id += byte;
  }
  return id;
}

}  // namespace vopa_ros2
