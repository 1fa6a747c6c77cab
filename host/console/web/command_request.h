// A command as the page posts it, e.g. {"kind":"goto","preset":5}, read
// strictly: whatever is not exactly one of the known shapes is refused with
// a message, so that nothing half-understood reaches a device.
#pragma once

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
};

// Kinds: goto/store {preset} (store may name it: {"name": "..."}), aux
// {index}, move {pan, tilt, zoom} (integers within int32), event {name,
// value}, control {id, value} (strings; a control event reaches the driver
// with the control's id as the name). Any kind may add {"wait": true}.
std::variant<CommandRequest, RequestError> parseCommandRequest(std::string_view body);

}  // namespace pddll::host::console
