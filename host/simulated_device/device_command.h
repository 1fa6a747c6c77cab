// A command of this family as a device reads it off the wire.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace pddll::device {

enum class CommandKind { init, gotoPreset, storePreset, aux, move, event };

// "init", "goto", "store", "aux", "move", "event": the names the device's
// report lines use.
const char *commandName(CommandKind kind);

struct Command {
    CommandKind kind = CommandKind::init;
    // gotoPreset, storePreset, aux: the number in values[0]; move: pan, tilt,
    // zoom as sent, in that order. Unused values are 0.
    std::array<int32_t, 3> values{};
    std::string bytes;  // exactly the bytes read as this command, a zero byte included

    bool operator==(const Command &other) const {
        return kind == other.kind && values == other.values && bytes == other.bytes;
    }
};

}  // namespace pddll::device
