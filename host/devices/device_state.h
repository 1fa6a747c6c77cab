// What the core knows of each device, read by both front ends as is: its
// link, its driver and instance, its model and moves, the parameters the
// user set (as the driver corrected them), the presets stored, the last move.
#pragma once

#include "session/move_mode.h"
#include "session/operation.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::devices {

enum class LinkState { connected, down, logOnly };
enum class DriverState { opening, open, failed };

const char *linkStateName(LinkState state);      // "connected", "down", "log"
const char *driverStateName(DriverState state);  // "opening", "open", "failed"

// A parameter's value as the user set it, or as the driver corrected it.
struct ParameterValue {
    std::string name, value;
};

// Pan, tilt and zoom as the driver's pddll_movePtz takes them: a position
// or a speed, as the device's moves say.
struct PtzAxes {
    int32_t pan = 0, tilt = 0, zoom = 0;
    bool operator==(const PtzAxes &other) const { return pan == other.pan && tilt == other.tilt && zoom == other.zoom; }
    bool operator!=(const PtzAxes &other) const { return !(*this == other); }
};

// A preset the device holds: stored through a front end (or kept from an
// earlier run), under the name it was given ("" when none), and where the
// head was when it was stored, when the host knew it (a device that moves
// to positions, after a move of this host's).
struct StoredPreset {
    int32_t number = 0;
    std::string name;
    std::optional<PtzAxes> position;
};

struct DeviceState {
    std::string id;   // "1", "2", ...: the page's, the events' and the profiles' name for it
    std::string uri;  // as given, or "log"
    LinkState link = LinkState::logOnly;
    DriverState driver = DriverState::opening;
    std::string fault;  // why the driver failed, or the link's last fault
    std::string model;  // the driver's model for this device
    size_t modelIndex = 0;  // its place in the driver's model list: the instance's initValue
    MoveMode moves = kDefaultMoveMode;
    std::vector<ParameterValue> parameters;  // in the order they were set
    std::vector<StoredPreset> presets;       // by number
    std::optional<Operation> lastMove;       // the last move a front end submitted
    uint64_t lastMoveId = 0;                 // its command's id (0: none yet)
};

}  // namespace pddll::host::devices
