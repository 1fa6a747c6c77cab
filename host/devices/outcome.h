// What became of one submitted command, as both front ends report it: the
// driver's call and what it sent, or why it never reached the driver, or the
// newer move that took its place, or a call that did not end in time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pddll::host::devices {

// Every submitted command's number, unique for the core's life (from 1).
using CommandId = uint64_t;

// Why a command did not reach the driver, or what the driver said to it.
enum class Refusal {
    none,
    driverRefused,  // the driver's call returned a negative code
    notOpen,        // the device's driver failed or was never opened
    linkDown,       // the device's link is down: nothing could reach it
    queueFull,      // the device's queue holds as many commands as it may
    stopping,       // the core is ending
    invalid,        // the command cannot be carried (a text too long for a call, a preset out of range)
    noSuchDevice,
};

// One text a refusal, the same in every front end. The driver's own reason
// (its code's name) and the device's fault come beside it.
const char *refusalText(Refusal refusal);

// The bytes of one sendData callback during the command's call.
struct SentBytes {
    std::string bytes;
    bool delivered = false;
    std::string fault;  // not delivered: why
};

struct Outcome {
    enum class Kind {
        called,    // the driver was called: `result`, `sent`
        refused,   // `refusal` (and `result` for driverRefused), `reason`
        replaced,  // a newer move (`replacedBy`) took its place before it was called
        timedOut,  // the call did not end within the driver's timeout: the device failed
        driverFailed,  // the driver was called and failed in the call (its process ended, say): `reason`,
                       // `sent` what it sent before; the device failed
    };
    CommandId id = 0;
    Kind kind = Kind::refused;
    int32_t result = 0;  // the driver's result code (called, driverRefused)
    std::vector<SentBytes> sent;
    // called: every byte the driver sent reached the device (always so for
    // a device whose bytes only go to the log, where nothing can fail).
    bool delivered = true;
    Refusal refusal = Refusal::none;
    std::string reason;  // refused, timedOut, driverFailed: refusalText() and what it adds (the code's name, the fault)
    CommandId replacedBy = 0;

    bool succeeded() const { return kind == Kind::called; }
};

const char *outcomeKindName(Outcome::Kind kind);  // "called", "refused", "replaced", "timedOut", "driverFailed"
const char *refusalName(Refusal refusal);          // "driverRefused", ... for machines

}  // namespace pddll::host::devices
