/*
 * Picks a domain and writes it, with a fixed Cyclone configuration, into the environment,
 * replacing inherited values.
 */
#include "tests/support/dds_peer/dds_isolation.h"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace vopa_test {

uint32_t IsolateDdsForThisProcess() {
  // The result lies in 1 to 200, never the default 0: pid 4321 gives 1 + 121 = 122.
  const uint32_t domain = 1 + static_cast<uint32_t>(getpid()) % 200;
  const std::string id = std::to_string(domain);
  setenv("ROS_DOMAIN_ID", id.c_str(), 1);
  setenv("CYCLONEDDS_URI",
         "<CycloneDDS><Domain Id=\"any\"><General><Interfaces><NetworkInterface address=\"127.0.0.1\"/>"
         "</Interfaces><AllowMulticast>false</AllowMulticast></General><Discovery>"
         "<ParticipantIndex>none</ParticipantIndex><Peers><Peer address=\"127.0.0.1\"/></Peers>"
         "</Discovery></Domain></CycloneDDS>",
         1);
  return domain;
}

}  // namespace vopa_test
