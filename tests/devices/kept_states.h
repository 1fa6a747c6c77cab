// Kept states numbered 0, 1, 2, ...: each one different in size and texts,
// so a reader can tell which one a file holds, and that it holds all of it;
// and the driver they are kept for (its parameters and preset range).
// Shared by the state writer helper and the tests that kill it.
#pragma once

#include "devices/state_file.h"

#include <cstdint>
#include <optional>
#include <string>

namespace state_test {

using pddll::host::devices::KeptDevice;
using pddll::host::devices::KeptState;

// The driver whose parameters and presets these states hold.
inline pddll::host::Capabilities keptStateDriver() {
    pddll::host::Capabilities driver;
    driver.presets = pddll::host::PresetRange{-100, 100};
    driver.parameters = {{"step", "0"}, {"Address", "1"}, {"note", ""}};
    return driver;
}

inline KeptState keptStateNumbered(uint64_t n) {
    KeptState state;
    const std::string number = std::to_string(n);
    for (uint64_t d = 0; d <= n % 3; ++d) {
        KeptDevice device;
        device.id = std::to_string(d + 1);
        device.uri = "tcp:127.0.0.1:" + std::to_string(4001 + d);
        device.parameters.push_back({"step", number});
        device.parameters.push_back({"Address", std::to_string(n % 10)});
        // Awkward texts that grow and shrink with n.
        device.parameters.push_back({"note", "\"" + number + "\" " + std::string(static_cast<size_t>(n % 97), 'x') + "\n\\\xff\xc3\xa9"});
        for (int32_t p = 0; p < static_cast<int32_t>(n % 7); ++p) {
            std::optional<pddll::host::devices::PtzAxes> at;
            if (p % 2 == 1) at = pddll::host::devices::PtzAxes{p, -p, static_cast<int32_t>(n % 100)};
            device.presets.push_back({p * 11 - 3, "preset " + std::to_string(p) + " of " + number, at});
        }
        state.devices.push_back(std::move(device));
    }
    return state;
}

// The number of a state keptStateNumbered made; nullopt for any other state.
inline std::optional<uint64_t> numberOfKeptState(const KeptState &state) {
    if (state.devices.empty() || state.devices[0].parameters.empty()) return std::nullopt;
    const std::string &text = state.devices[0].parameters[0].value;
    if (text.empty() || text.size() > 19 || text.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
    }
    const uint64_t n = std::stoull(text);
    return keptStateNumbered(n) == state ? std::optional(n) : std::nullopt;
}

}  // namespace state_test
