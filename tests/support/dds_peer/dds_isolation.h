// Keeps DDS traffic of one test process to itself: a domain derived from the
// process id and a loopback-only Cyclone configuration without multicast or
// participant indices, so parallel test processes never discover each other.
// Call before the first participant is created (a fixture's SetUp will do).
#pragma once

#include <cstdint>

namespace vopa_test {

// Sets ROS_DOMAIN_ID and CYCLONEDDS_URI for this process; returns the domain.
uint32_t IsolateDdsForThisProcess();

}  // namespace vopa_test
