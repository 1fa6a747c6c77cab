// What the three numbers of a move mean to a device: speeds, or the new
// absolute pan, tilt and zoom. serve, its ONVIF endpoint and ptzdevice all
// read it from here, with the one default.
#pragma once

#include <optional>
#include <string_view>

namespace pddll::host {

enum class MoveMode {
    speed,     // speeds (all zero stops); the position follows over time
    position,  // the new absolute pan, tilt and zoom
};

// A device that says nothing else moves by speed: a joystick's moves.
inline constexpr MoveMode kDefaultMoveMode = MoveMode::speed;

inline const char *moveModeName(MoveMode mode) { return mode == MoveMode::speed ? "speed" : "position"; }

// "speed" or "position"; anything else is no mode.
inline std::optional<MoveMode> moveModeNamed(std::string_view name) {
    if (name == "speed") return MoveMode::speed;
    if (name == "position") return MoveMode::position;
    return std::nullopt;
}

}  // namespace pddll::host
