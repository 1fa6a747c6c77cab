// A command as the page posts it, e.g. {"kind":"goto","preset":5}, read
// strictly: whatever is not exactly one of the known shapes is refused with
// a message, so that nothing half-understood reaches a device.
#pragma once

#include "devices/device_core.h"
#include "session/operation.h"

#include <string>
#include <string_view>
#include <variant>

namespace pddll::host::console {

struct RequestError {
    std::string message;
};

struct CommandRequest {
    Operation operation;
    bool wait = false;  // answer with the command's outcome, not as soon as it is queued
    devices::CommandOptions options;  // a move's lease
};

// Kinds: goto/store {preset} (store may name it: {"name": "..."}), aux
// {index}, move {pan, tilt, zoom} (integers within int32), event {name,
// value}, control {id, value} (strings; a control event reaches the driver
// with the control's id as the name). Any kind may add {"wait": true}; a
// move may add {"lease": SECONDS} (0 to the longest lease; 0: until stopped).
std::variant<CommandRequest, RequestError> parseCommandRequest(std::string_view body);

}  // namespace pddll::host::console
