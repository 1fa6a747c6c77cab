// The one device core under every front end of `ptzhost serve` (the console's
// page and API, the ONVIF endpoint): the driver's description, each device's
// typed state, one submit that gives every command an id and one outcome,
// and the stream of device events. Front ends reach devices only through it.
#pragma once

#include "descriptors/capabilities.h"
#include "devices/device_event.h"
#include "devices/device_state.h"
#include "devices/outcome.h"
#include "session/operation.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::devices {

// What the driver describes about itself, read once at start.
struct DriverDescription {
    std::vector<std::string> models;
    Capabilities capabilities;
    std::string icon;  // the PNG's bytes
};

// Called once per submitted command with its outcome, from any thread (the
// device's worker, or the submitting thread for a command refused at once).
using OutcomeHandler = std::function<void(const Outcome &)>;

// What submit() says at once: the command's id, and its outcome when it is
// already known (refused before any queue). Otherwise the handler is called
// later, exactly once.
struct Submitted {
    CommandId id = 0;
    std::optional<Outcome> settled;
    CommandId replaced = 0;  // the waiting move this one took the place of, if any
};

// What a front end asks of a command beyond its operation.
struct CommandOptions {
    // How long a speed move lasts when no newer move comes: none, the core's
    // default (serve's --move-lease); zero, until stopped. When it ends the
    // core stops the device itself, as a command of its own. A move to a
    // position has none: it ends where it goes.
    std::optional<std::chrono::milliseconds> lease;
};

// Whether what the devices keep reaches the state file (`serve --state FILE`).
struct KeptStateStatus {
    std::string file;   // empty: no state file, nothing is kept
    bool kept = true;   // the last write succeeded, or none failed yet
    std::string fault;  // while not kept: why the last write failed (it is tried again)
};

class DeviceCore {
public:
    virtual ~DeviceCore() = default;

    virtual const DriverDescription &driver() const = 0;
    // Every device in order, with its state now. Called from any thread.
    virtual std::vector<DeviceState> devices() const = 0;
    virtual std::optional<DeviceState> device(const std::string &id) const = 0;
    // Whether the device is there, without a copy of its state (its stored
    // presets may be thousands): for a front end's check on every command.
    virtual bool hasDevice(const std::string &id) const { return device(id).has_value(); }

    // Queues the operation for the device. A storePreset's `name` is the
    // preset's name. Refused at once (settled) when the device is unknown, not
    // open, its link down, its queue full, or the command cannot be carried (a
    // text too long, a preset outside the driver's range).
    virtual Submitted submit(const std::string &device, const Operation &operation, OutcomeHandler done = {},
                             const CommandOptions &options = {}) = 0;
    // Stops a device that moves by speed: a move of 0 0 0, queued as any move
    // (it takes the place of a waiting one), which ends the lease. Refused at
    // once (invalid) for a device that moves to positions: nothing to stop.
    virtual Submitted stopMoving(const std::string &device, OutcomeHandler done = {}) = 0;
    // Queues a release and a new opening of the device's instance (a driver
    // that failed is started afresh), after which the kept parameters are sent
    // again; the outcome is called for the opening's pddll_init.
    virtual Submitted reopen(const std::string &device, OutcomeHandler done = {}) = 0;
    // Forgets a stored preset (the driver has no call for it): true when it was stored.
    virtual bool forgetPreset(const std::string &device, int32_t number) = 0;
    // Gives a stored preset another name, the host's only (the device keeps
    // what it stored): nothing when renamed, else why not (no such device or
    // preset stored, a name a store would refuse). Kept as a store's name is.
    virtual std::optional<std::string> renamePreset(const std::string &device, int32_t number, const std::string &name) {
        (void)device, (void)number, (void)name;
        return "this host cannot rename presets";
    }

    // Every event, from any thread, in each device's order.
    virtual void subscribe(std::function<void(const DeviceEvent &)> listener) = 0;

    // Whether the state file holds what the devices keep; a change of it
    // comes as a keptState event.
    virtual KeptStateStatus keptState() const { return {}; }
};

}  // namespace pddll::host::devices
