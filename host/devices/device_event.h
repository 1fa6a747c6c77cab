// What happens on a device, as it happens: each call and its result, each
// callback, what the device sent back, link and driver changes, corrections
// and refusals, each naming the command it belongs to. The web side writes
// them as JSON; nothing here knows of JSON.
#pragma once

#include "devices/outcome.h"

#include <cstdint>
#include <string>

namespace pddll::host::devices {

struct DeviceEvent {
    enum class Kind {
        call,       // `call` was made; `result` is what it returned
        callback,   // the driver called back: sendData (`bytes`, `delivered`, `message`) or setParameter (`name`, `value`)
        received,   // the device sent `bytes`
        link,       // the link is now `state`; `message` says why
        fault,      // the driver failed: `message`
        parameter,  // the driver corrected parameter `name` to `value`
        outcome,    // command `command` ended as `outcome`
        reopened,   // the instance was released and opened again; `message`
        restored,   // a kept parameter was sent again after a reopen (`name`, `value`)
        notice,     // something the user should know that is no fault of the driver: `message`
        keptState,  // the state file's writes now `state` ("kept" or "failing"); `message` says why
    };
    Kind kind = Kind::call;
    std::string device;
    CommandId command = 0;  // the command this belongs to, 0: none (the opening, a reconnect, the device's own bytes)
    std::string call;       // call: as a host writes it, "pddll_execute(handle, 102, 5)"
    int64_t result = 0;     // call
    std::string callbackKind;  // callback: "sendData" or "setParameter"
    std::string bytes;         // callback (sendData), received
    bool delivered = false;    // callback (sendData)
    bool logOnly = false;      // callback (sendData): no device, the bytes are only shown
    std::string name, value;   // callback (setParameter), parameter, restored
    std::string state;         // link: "connected", "down"; keptState: "kept", "failing"
    std::string message;       // link, fault, reopened, callback (not delivered), keptState
    Outcome outcome;           // outcome
};

const char *eventKindName(DeviceEvent::Kind kind);  // "call", "callback", ...

}  // namespace pddll::host::devices
