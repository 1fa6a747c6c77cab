// The texts of the core's refusals, outcomes, states and events: one each,
// the same in every front end.
#include "devices/device_event.h"
#include "devices/device_state.h"
#include "devices/outcome.h"

namespace pddll::host::devices {

const char *refusalText(Refusal refusal) {
    switch (refusal) {
        case Refusal::none: return "";
        case Refusal::driverRefused: return "the driver refused the command";
        case Refusal::notOpen: return "the device is not open: its driver failed or was not opened; reopen it";
        case Refusal::linkDown: return "the device's link is down: nothing can reach it";
        case Refusal::queueFull: return "the device's queue is full: its driver or link is not keeping up";
        case Refusal::stopping: return "the device takes no commands: the console is ending";
        case Refusal::invalid: return "the command cannot be carried to the driver";
        case Refusal::noSuchDevice: return "no such device";
    }
    return "";
}

const char *refusalName(Refusal refusal) {
    switch (refusal) {
        case Refusal::none: return "none";
        case Refusal::driverRefused: return "driverRefused";
        case Refusal::notOpen: return "notOpen";
        case Refusal::linkDown: return "linkDown";
        case Refusal::queueFull: return "queueFull";
        case Refusal::stopping: return "stopping";
        case Refusal::invalid: return "invalid";
        case Refusal::noSuchDevice: return "noSuchDevice";
    }
    return "none";
}

const char *outcomeKindName(Outcome::Kind kind) {
    switch (kind) {
        case Outcome::Kind::called: return "called";
        case Outcome::Kind::refused: return "refused";
        case Outcome::Kind::replaced: return "replaced";
        case Outcome::Kind::timedOut: return "timedOut";
        case Outcome::Kind::driverFailed: return "driverFailed";
    }
    return "refused";
}

const char *linkStateName(LinkState state) {
    switch (state) {
        case LinkState::connected: return "connected";
        case LinkState::down: return "down";
        case LinkState::logOnly: return "log";
    }
    return "log";
}

const char *driverStateName(DriverState state) {
    switch (state) {
        case DriverState::opening: return "opening";
        case DriverState::open: return "open";
        case DriverState::failed: return "failed";
    }
    return "failed";
}

const char *eventKindName(DeviceEvent::Kind kind) {
    switch (kind) {
        case DeviceEvent::Kind::call: return "call";
        case DeviceEvent::Kind::callback: return "callback";
        case DeviceEvent::Kind::received: return "received";
        case DeviceEvent::Kind::link: return "link";
        case DeviceEvent::Kind::fault: return "fault";
        case DeviceEvent::Kind::parameter: return "parameter";
        case DeviceEvent::Kind::outcome: return "outcome";
        case DeviceEvent::Kind::reopened: return "reopened";
        case DeviceEvent::Kind::restored: return "restored";
        case DeviceEvent::Kind::notice: return "notice";
        case DeviceEvent::Kind::keptState: return "keptState";
    }
    return "call";
}

}  // namespace pddll::host::devices
