#include "simulated_device/ptz_head.h"

#include <chrono>

namespace pddll::device {

const char *auxFunctionName(int32_t index) {
    switch (index) {
    case 1: return "Loop";
    case 4: return "Jump";
    case 7: return "Sleep";
    default: return nullptr;
    }
}

Outcome PtzHead::apply(const Command &command, Time now) {
    advance(now);
    ++commands_;
    const int32_t number = command.values[0];
    switch (command.kind) {
    case CommandKind::init:
        return {};
    case CommandKind::event:
        ++events_;
        return {};
    case CommandKind::storePreset:
        presets_[number] = position_;
        return {};
    case CommandKind::gotoPreset: {
        const auto preset = presets_.find(number);
        if (preset == presets_.end()) return {false, "preset " + std::to_string(number) + " not stored"};
        position_ = preset->second;
        speed_ = {};  // a recalled view is held, not driven past
        return {};
    }
    case CommandKind::aux: {
        const char *name = auxFunctionName(number);
        if (name == nullptr) return {false, "unknown aux function " + std::to_string(number)};
        lastAux_ = name;
        return {};
    }
    case CommandKind::move: {
        const Position values{double(command.values[0]), double(command.values[1]), double(command.values[2])};
        if (mode_ == MoveMode::position) {
            position_ = values;
        } else {
            speed_ = values;
        }
        return {};
    }
    }
    return {};
}

void PtzHead::advance(Time now) {
    if (mode_ == MoveMode::speed && now > movedAt_) {
        const double seconds = std::chrono::duration<double>(now - movedAt_).count();
        position_.pan += speed_.pan * seconds;
        position_.tilt += speed_.tilt * seconds;
        position_.zoom += speed_.zoom * seconds;
    }
    if (now > movedAt_) movedAt_ = now;
}

}  // namespace pddll::device
