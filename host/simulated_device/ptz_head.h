// The simulated PTZ head: where it points, the presets it keeps, the last
// auxiliary function it ran, and counts of what it was sent.
#pragma once

#include "session/move_mode.h"
#include "simulated_device/device_command.h"
#include "simulated_device/device_stream.h"

#include <cstdint>
#include <map>
#include <string>

namespace pddll::device {

// How the three values of a move are taken: the host's one type, so the
// device and the host that drives it agree on the default (speed). Speeds
// are in units per second.
using host::MoveMode;

struct Position {
    double pan = 0, tilt = 0, zoom = 0;
    bool operator==(const Position &other) const {
        return pan == other.pan && tilt == other.tilt && zoom == other.zoom;
    }
};

// The auxiliary functions of this family by index: 1 Loop, 4 Jump, 7 Sleep.
// nullptr for any other index.
const char *auxFunctionName(int32_t index);

// What the head made of one command.
struct Outcome {
    bool ok = true;
    std::string note;  // why not, when !ok: "preset 9 not stored", "unknown aux function 3"
};

class PtzHead {
public:
    explicit PtzHead(MoveMode mode = host::kDefaultMoveMode) : mode_(mode) {}

    // Carries out one command read at `now`.
    Outcome apply(const Command &command, Time now);
    void countUnreadable(size_t bytes) { unreadableBytes_ += bytes; }

    // Speed mode: brings the position up to `now`. Position mode: nothing.
    void advance(Time now);

    MoveMode mode() const { return mode_; }
    const Position &position() const { return position_; }
    const Position &speed() const { return speed_; }  // all zero in position mode
    const std::map<int32_t, Position> &presets() const { return presets_; }
    const std::string &lastAux() const { return lastAux_; }  // empty until one ran
    uint64_t commands() const { return commands_; }  // every command read, the opening text included
    uint64_t events() const { return events_; }
    uint64_t unreadableBytes() const { return unreadableBytes_; }

private:
    MoveMode mode_;
    Position position_;
    Position speed_;
    Time movedAt_{};  // speed mode: the time position_ is for
    std::map<int32_t, Position> presets_;
    std::string lastAux_;
    uint64_t commands_ = 0;
    uint64_t events_ = 0;
    uint64_t unreadableBytes_ = 0;
};

}  // namespace pddll::device
