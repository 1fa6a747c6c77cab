// A command as the page posts it, e.g. {"kind":"goto","preset":5}, read
// strictly: whatever is not exactly one of the known shapes is refused with
// a message, so that nothing half-understood reaches a device.
#pragma once

#include "console/backend/backend.h"

#include <string>
#include <string_view>
#include <variant>

namespace pddll::host::console {

struct RequestError {
    std::string message;
};

// Kinds: goto/store {preset}, aux {index}, move {pan, tilt, zoom} (integers
// within int32), event {name, value}, control {id, value} (strings; a
// control event reaches the driver with the control's id as the name).
std::variant<Operation, RequestError> parseCommandRequest(std::string_view body);

}  // namespace pddll::host::console
