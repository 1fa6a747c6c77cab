// ptzhost serve on an ordinary machine: each device costs a few descriptors
// (its link, and its driver process's three pipes), and the usual soft limit
// of 1,024 holds only a few hundred devices. serve raises its soft limit to
// the hard one at start and says when even that holds too few of the devices
// it was given.
#pragma once

#include <cstddef>
#include <ostream>

namespace ptzhost {

// Descriptors a device holds while it is open: its link, and its driver
// process's three pipes (4,027 for 1,000 devices in serve_bench), which
// devices that share a driver process share.
inline constexpr std::size_t kDescriptorsPerLink = 1;
inline constexpr std::size_t kDescriptorsPerDriverProcess = 3;
// More, while its driver process starts: the other ends of the three pipes
// until the process has them, the record of its process group, and a /proc
// file read for its start time.
inline constexpr std::size_t kDescriptorsWhileStarting = 5;
// Driver processes that start at once: the reaper's starting threads
// (session/process_reaper.cpp), so at most these many devices are at their peak.
inline constexpr std::size_t kDriverProcessesStartedAtOnce = 8;
// What serve holds besides its devices: its standard streams, the event
// loop's, the listening socket and the browsers' connections.
inline constexpr std::size_t kDescriptorsBesideDevices = 64;

// The descriptors `devices` hold at most, `perDriverProcess` of them to a
// driver process, with room for the starts at their peak.
std::size_t descriptorsFor(std::size_t devices, std::size_t perDriverProcess = 1);

// How many devices `descriptors` hold, with room for the starts at their peak.
std::size_t devicesWithin(std::size_t descriptors, std::size_t perDriverProcess = 1);

// Raises the descriptor soft limit to the hard limit (POSIX); when the limit
// holds fewer than `devices`, says so on `terminal`, with how many devices a
// driver process would make them fit. The limit in force.
std::size_t raiseDescriptorLimitFor(std::size_t devices, std::size_t perDriverProcess, std::ostream &terminal);

}  // namespace ptzhost
