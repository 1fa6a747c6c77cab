// ptzhost serve on an ordinary machine: each device costs a few descriptors
// (its driver process's three pipes and its link), and the usual soft limit
// of 1,024 holds only a few hundred devices. serve raises its soft limit to
// the hard one at start and says when even that holds too few of the devices
// it was given.
#pragma once

#include <cstddef>
#include <ostream>

namespace ptzhost {

// Descriptors a device holds while it is open: its driver process's three
// pipes and its link (starting the driver process briefly takes three more).
inline constexpr std::size_t kDescriptorsPerDevice = 4;
// What serve holds besides its devices: its standard streams, the event
// loop's, the listening socket and the browsers' connections.
inline constexpr std::size_t kDescriptorsBesideDevices = 64;

// How many devices `descriptors` hold.
std::size_t devicesWithin(std::size_t descriptors);

// Raises the descriptor soft limit to the hard limit (POSIX); when the limit
// holds fewer than `devices`, says so on `terminal`. The limit in force.
std::size_t raiseDescriptorLimitFor(std::size_t devices, std::ostream &terminal);

}  // namespace ptzhost
