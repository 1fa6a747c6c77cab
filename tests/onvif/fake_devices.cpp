// The tests' recording OnvifDevices.
#include "fake_devices.h"

#include <stdexcept>

namespace pddll::host::onvif::testing {

FakeDevices::FakeDevices() : capabilities_(readCapabilities(kCapabilitiesDocument)) {
    if (!capabilities_.presets || capabilities_.aux.size() != 3) throw std::logic_error("the fake's capabilities document is not read as meant");
}

std::vector<Profile> FakeDevices::profiles() {
    return {{"profile_1", "tcp:127.0.0.1:4001", "Dll_Model1", MoveMode::speed},
            {"profile_2", "tcp:127.0.0.1:4002", "Dll_Model1", MoveMode::position}};
}

Outcome FakeDevices::submit(const std::string &profileToken, const Operation &operation) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (refuse_) return {Outcome::refused, "the link is down"};
    submitted_.push_back({profileToken, operation});
    if (operation.kind == Operation::move) {
        CommandedState &state = state_[profileToken == "profile_1" ? 0 : 1];
        state.pan = operation.numbers[0];
        state.tilt = operation.numbers[1];
        state.zoom = operation.numbers[2];
        state.moving = profileToken == "profile_1" && (state.pan != 0 || state.tilt != 0 || state.zoom != 0);
    }
    return {Outcome::queued, ""};
}

CommandedState FakeDevices::commanded(const std::string &profileToken) {
    std::lock_guard<std::mutex> lock(mutex_);
    return state_[profileToken == "profile_1" ? 0 : 1];
}

std::vector<Submitted> FakeDevices::submitted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
}

void FakeDevices::refuseEverything(bool refuse) {
    std::lock_guard<std::mutex> lock(mutex_);
    refuse_ = refuse;
}

std::string describe(const Operation &operation) {
    switch (operation.kind) {
    case Operation::move:
        return "move " + std::to_string(operation.numbers[0]) + " " + std::to_string(operation.numbers[1]) + " " +
               std::to_string(operation.numbers[2]);
    case Operation::storePreset: return "store " + std::to_string(operation.numbers[0]);
    case Operation::gotoPreset: return "goto " + std::to_string(operation.numbers[0]);
    case Operation::aux: return "aux " + std::to_string(operation.numbers[0]);
    case Operation::event:
    case Operation::exec: break;  // the endpoint makes neither
    }
    return "unexpected " + callText(operation);
}

std::vector<std::string> describe(const std::vector<Submitted> &submitted, const std::string &profile) {
    std::vector<std::string> texts;
    for (const Submitted &each : submitted) {
        if (each.profile == profile) texts.push_back(describe(each.operation));
    }
    return texts;
}

}  // namespace pddll::host::onvif::testing
