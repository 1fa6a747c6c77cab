// What the core knows of each device, read by both front ends as is: its
// link, its driver and instance, its model and moves, the parameters the
// user set (as the driver corrected them), the presets stored, the last move.
#pragma once

#include "session/move_mode.h"
#include "session/operation.h"

#include <chrono>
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
    std::string name;  // its display name; empty: none given
    LinkState link = LinkState::logOnly;
    DriverState driver = DriverState::opening;
    std::string fault;  // why the driver failed, or the link's last fault
    std::string model;  // the driver's model for this device
    size_t modelIndex = 0;  // its place in the driver's model list: the instance's initValue
    MoveMode moves = kDefaultMoveMode;
    std::vector<ParameterValue> parameters;  // in the order they were set
    std::vector<StoredPreset> presets;       // by number
    // Where the head is, when the host knows it: after a move to a position
    // it called and delivered, or a goto of a preset stored with its
    // position; none once anything else may have moved it (a speed move, an
    // aux function, a control, a reopen, a command whose bytes did not arrive).
    std::optional<PtzAxes> position;
    // Where the newest command submitted sends the head, when the host can
    // tell (a move to a position, a goto of a preset stored with its
    // position): the base of a move relative to it.
    std::optional<PtzAxes> goingTo;
    // The speed move in force, as far as the host knows: the newest one
    // queued, unless its bytes did not arrive (then the last that did); none
    // once a stop is queued.
    std::optional<PtzAxes> speed;
    // When the core stops the device unless a newer move renews the lease;
    // none: no lease runs (no speed move, or one until stopped).
    std::optional<std::chrono::steady_clock::time_point> leaseEnds;
};

}  // namespace pddll::host::devices
