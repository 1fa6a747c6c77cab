// What one device keeps and takes, at most: the bounds every front end holds
// commands to and the state file's reader holds a file to, so that nothing
// kept can be what no command could have made.
#pragma once

#include "protocol/messages.h"

#include <chrono>
#include <cstddef>

namespace pddll::host::devices {

// A preset's name is shown by every front end and kept in the state file:
// short, and sound text (text/sound_text.h) any of them can carry.
inline constexpr size_t kMaxPresetNameBytes = 64;
// However large a range a driver advertises, a device keeps at most this many presets.
inline constexpr size_t kMaxStoredPresets = 4096;
// An event's name and value, each: what one call to the driver can carry.
inline constexpr size_t kMaxEventTextBytes = protocol::kMaxEventTextBytes;

// The longest lease a speed move may be given (and ONVIF's longest timeout).
inline constexpr std::chrono::seconds kLongestMoveLease{3600};

}  // namespace pddll::host::devices
