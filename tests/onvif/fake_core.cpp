// The tests' recording DeviceCore.
#include "fake_core.h"

#include <algorithm>
#include <stdexcept>

namespace pddll::host::onvif::testing {

using devices::DeviceState;
using devices::Refusal;

FakeCore::FakeCore(const char *capabilitiesDocument) {
    driver_.models = {"Dll_Model1", "Dll-Model2"};
    driver_.capabilities = readCapabilities(capabilitiesDocument);
    if (!driver_.capabilities.presets) throw std::logic_error("the fake's capabilities document is not read as meant");
    for (int index = 1; index <= 2; ++index) {
        DeviceState state;
        state.id = std::to_string(index);
        state.uri = "tcp:127.0.0.1:400" + state.id;
        state.link = devices::LinkState::connected;
        state.driver = devices::DriverState::open;
        state.model = "Dll_Model1";
        state.moves = index == 1 ? MoveMode::speed : MoveMode::position;
        states_.push_back(state);
    }
}

std::vector<DeviceState> FakeCore::devices() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return states_;
}

std::optional<DeviceState> FakeCore::device(const std::string &id) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const DeviceState &state : states_) {
        if (state.id == id) return state;
    }
    return std::nullopt;
}

DeviceState *FakeCore::find(const std::string &id) {
    for (DeviceState &state : states_) {
        if (state.id == id) return &state;
    }
    return nullptr;
}

devices::Submitted FakeCore::submit(const std::string &device, const Operation &operation, devices::OutcomeHandler done,
                                    const devices::CommandOptions &options) {
    std::unique_lock<std::mutex> lock(mutex_);
    const CommandId id = ++nextId_;
    const auto refused = [&](Refusal refusal) {
        Outcome outcome;
        outcome.id = id;
        outcome.kind = Outcome::Kind::refused;
        outcome.refusal = refusal;
        outcome.reason = refusalText(refusal);
        return devices::Submitted{id, outcome, 0};
    };
    DeviceState *state = find(device);
    if (!state) return refused(Refusal::noSuchDevice);
    if (const auto refusal = refusals_.find(device); refusal != refusals_.end()) return refused(refusal->second);
    const Submitted command{device, operation, id, options.lease};
    submitted_.push_back(command);
    // Where the head goes and how fast, as the core tells it once a command is queued.
    if (operation.kind == Operation::move) {
        const devices::PtzAxes values{operation.numbers[0], operation.numbers[1], operation.numbers[2]};
        if (state->moves == MoveMode::position) {
            state->goingTo = values;
        } else {
            state->speed = values == devices::PtzAxes{} ? std::nullopt : std::optional<devices::PtzAxes>(values);
            state->leaseEnds.reset();
            if (state->speed && options.lease && options.lease->count() > 0) {
                state->leaseEnds = std::chrono::steady_clock::now() + *options.lease;
            }
        }
    }
    if (hold_) {
        held_.push_back({command, std::move(done)});
        return {id, std::nullopt, 0};
    }
    Outcome outcome;
    if (operation.kind == Operation::storePreset && refusedStores_.count(operation.numbers[0])) {
        outcome.id = id;
        outcome.kind = Outcome::Kind::refused;
        outcome.refusal = Refusal::driverRefused;
        outcome.result = -2;
        outcome.reason = std::string(refusalText(Refusal::driverRefused)) + ": pddll_errRefused";
    } else if (!driverRefusals_.empty()) {
        outcome.id = id;
        outcome.kind = Outcome::Kind::refused;
        outcome.refusal = Refusal::driverRefused;
        outcome.result = driverRefusals_.front().first;
        outcome.reason = std::string(refusalText(Refusal::driverRefused)) + ": " + driverRefusals_.front().second;
        driverRefusals_.pop_front();
    } else {
        outcome = succeed(command);
    }
    lock.unlock();
    if (done) done(outcome);
    return {id, std::nullopt, 0};
}

Outcome FakeCore::succeed(const Submitted &command) {
    DeviceState &device = *find(command.device);
    if (command.operation.kind == Operation::move) {
        const devices::PtzAxes values{command.operation.numbers[0], command.operation.numbers[1], command.operation.numbers[2]};
        if (device.moves == MoveMode::position) device.position = values;
    }
    if (command.operation.kind == Operation::storePreset) {
        DeviceState &state = device;
        const int32_t number = command.operation.numbers[0];
        const auto at = std::lower_bound(state.presets.begin(), state.presets.end(), number,
                                         [](const devices::StoredPreset &p, int32_t n) { return p.number < n; });
        if (at != state.presets.end() && at->number == number) at->name = command.operation.name;
        else state.presets.insert(at, {number, command.operation.name, {}});
    }
    Outcome outcome;
    outcome.id = command.id;
    outcome.kind = Outcome::Kind::called;
    return outcome;
}

devices::Submitted FakeCore::stopMoving(const std::string &device, devices::OutcomeHandler done) {
    return submit(device, Operation::movement(0, 0, 0), std::move(done), {});
}

devices::Submitted FakeCore::reopen(const std::string &, devices::OutcomeHandler) {
    throw std::logic_error("the ONVIF services never reopen a device");
}

bool FakeCore::forgetPreset(const std::string &device, int32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    DeviceState *state = find(device);
    if (!state) return false;
    const auto at = std::find_if(state->presets.begin(), state->presets.end(), [&](const auto &p) { return p.number == number; });
    if (at == state->presets.end()) return false;
    state->presets.erase(at);
    return true;
}

std::vector<Submitted> FakeCore::submitted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return submitted_;
}

void FakeCore::refuseAtOnce(const std::string &device, Refusal refusal) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusals_[device] = refusal;
    // The state says it too, as the core's does.
    DeviceState &state = *find(device);
    state.link = refusal == Refusal::linkDown ? devices::LinkState::down : devices::LinkState::connected;
    state.driver = refusal == Refusal::notOpen ? devices::DriverState::failed : devices::DriverState::open;
}

void FakeCore::driverRefusesNext(int32_t result, std::string codeName) {
    std::lock_guard<std::mutex> lock(mutex_);
    driverRefusals_.emplace_back(result, std::move(codeName));
}

void FakeCore::subscribe(std::function<void(const devices::DeviceEvent &)> listener) {
    std::lock_guard<std::mutex> lock(mutex_);
    listeners_.push_back(std::move(listener));
}

void FakeCore::emit(const devices::DeviceEvent &event) {
    std::vector<std::function<void(const devices::DeviceEvent &)>> listeners;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        listeners = listeners_;
    }
    for (const auto &listener : listeners) listener(event);
}

void FakeCore::driverRefusesStoring(int32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    refusedStores_.insert(number);
}

void FakeCore::holdOutcomes(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    hold_ = hold;
}

std::vector<CommandId> FakeCore::heldCommands() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<CommandId> ids;
    for (const Held &held : held_) ids.push_back(held.submitted.id);
    return ids;
}

void FakeCore::complete(CommandId id, std::optional<Outcome> given) {
    std::unique_lock<std::mutex> lock(mutex_);
    const auto at = std::find_if(held_.begin(), held_.end(), [&](const Held &held) { return held.submitted.id == id; });
    if (at == held_.end()) throw std::logic_error("no command " + std::to_string(id) + " is held");
    Held held = std::move(*at);
    held_.erase(at);
    Outcome outcome = given ? *given : succeed(held.submitted);
    outcome.id = id;
    lock.unlock();
    if (held.done) held.done(outcome);
}

void FakeCore::storePreset(const std::string &device, int32_t number, std::string name) {
    std::lock_guard<std::mutex> lock(mutex_);
    Operation store = Operation::storePresetNumber(number);
    store.name = std::move(name);
    succeed({device, store, 0, std::nullopt});
}

CommandId FakeCore::submitFromConsole(const std::string &device, const Operation &move) {
    return submit(device, move, {}, {}).id;
}

std::string describe(const Operation &operation) {
    const int32_t *n = operation.numbers;
    switch (operation.kind) {
        case Operation::move:
            return "move " + std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]);
        case Operation::storePreset: return "store " + std::to_string(n[0]) + (operation.name.empty() ? "" : " " + operation.name);
        case Operation::gotoPreset: return "goto " + std::to_string(n[0]);
        case Operation::aux: return "aux " + std::to_string(n[0]);
        case Operation::event:
        case Operation::exec: break;  // the endpoint makes neither
    }
    return "unexpected " + callText(operation);
}

std::vector<std::string> describe(const std::vector<Submitted> &submitted, const std::string &device) {
    std::vector<std::string> texts;
    for (const Submitted &each : submitted) {
        if (each.device == device) texts.push_back(describe(each.operation));
    }
    return texts;
}

}  // namespace pddll::host::onvif::testing
