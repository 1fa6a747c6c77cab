// The ONVIF endpoint's view of the console's devices, queues and driver.
#include "onvif/console_devices.h"

namespace pddll::host::onvif {

std::string profileTokenOf(const std::string &deviceId) { return "profile_" + deviceId; }

ConsoleDevices::ConsoleDevices(console::ConsoleBackend &backend, std::string firmwareVersion)
    : backend_(backend), firmwareVersion_(std::move(firmwareVersion)) {}

void ConsoleDevices::readDevices() {
    profiles_.clear();
    deviceIds_.clear();
    const std::vector<std::string> &models = backend_.models();
    // The driver names no model per device: each shows the first, as the page does.
    const std::string model = models.empty() ? std::string("PTZ device") : models.front();
    for (const console::DeviceSummary &device : backend_.devices()) {
        profiles_.push_back({profileTokenOf(device.id), device.uri, model,
                             device.moves == console::Moves::position ? MoveMode::position : MoveMode::speed});
        deviceIds_.push_back(device.id);
    }
}

std::optional<size_t> ConsoleDevices::placeOf(const std::string &profileToken) const {
    for (size_t i = 0; i < profiles_.size(); ++i) {
        if (profiles_[i].token == profileToken) return i;
    }
    return std::nullopt;
}

Outcome ConsoleDevices::submit(const std::string &profileToken, const Operation &operation) {
    const auto place = placeOf(profileToken);
    if (!place) return {Outcome::refused, "no device has the profile '" + profileToken + "'"};
    try {
        switch (backend_.submit(deviceIds_[*place], operation).outcome) {
        case console::PushOutcome::queued: return {Outcome::queued, ""};
        case console::PushOutcome::replacedMove: return {Outcome::replaced, ""};
        case console::PushOutcome::full:
            return {Outcome::refused, "the device's queue is full: its driver or link is not keeping up"};
        case console::PushOutcome::stopped:
            return {Outcome::refused, "the device takes no commands: it was not opened, or the console is ending"};
        }
    } catch (const std::exception &error) {  // e.g. no memory for the queue: a fault, not an ended endpoint
        return {Outcome::refused, error.what()};
    }
    return {Outcome::refused, "the device's queue gave no answer"};
}

CommandedState ConsoleDevices::commanded(const std::string &profileToken) {
    CommandedState state;
    const auto place = placeOf(profileToken);
    if (!place) return state;
    const auto move = backend_.lastMove(deviceIds_[*place]);
    if (!move) return state;
    state.pan = move->numbers[0];
    state.tilt = move->numbers[1];
    state.zoom = move->numbers[2];
    state.moving = profiles_[*place].mode == MoveMode::speed && (state.pan != 0 || state.tilt != 0 || state.zoom != 0);
    return state;
}

}  // namespace pddll::host::onvif
