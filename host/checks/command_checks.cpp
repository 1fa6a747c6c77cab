// The checks of pddll_execute: unknown codes refused, advertised presets and
// aux indexes accepted or refused with a documented code.
#include "checks/check_bodies.h"

#include "checks/check_support.h"

#include <climits>
#include <string>

namespace pddll::host::checks {

namespace {

constexpr int32_t kMaxPresetsTried = 1000;

}  // namespace

Outcome unknownCommandRefused(DriverSession &driver) {
    const uint64_t instance = open(driver, 0x0C0C);
    const int32_t codes[] = {0, 1, 100, 101, 105, 106, -1, -102, INT32_MIN, INT32_MAX};
    for (int32_t code : codes) {
        for (int32_t argument : {0, 1, 2, 5}) {
            const CallResult result = driver.execute(instance, code, argument);
            if (result.value >= 0 || !result.callbacks.empty()) {
                throw Failure{"command " + std::to_string(code) + " with argument " + std::to_string(argument) +
                              " returned " + std::to_string(result.value) + " and made " +
                              plural(result.callbacks.size(), "callback")};
            }
        }
    }
    driver.release(instance);
    return {Status::pass, "unknown codes give negative results and send nothing"};
}

Outcome advertisedCommands(DriverSession &driver) {
    const Capabilities caps = readChecked(driver);
    const uint64_t hostContext = 0xADAD;
    const uint64_t instance = open(driver, hostContext);
    size_t accepted = 0;
    std::string refused;
    auto tryCommand = [&](int32_t code, int32_t argument, const char *what) {
        const CallResult result = driver.execute(instance, code, argument);
        const std::string call = std::string(what) + " " + std::to_string(argument);
        if (result.value == pddll_ok) {
            if (result.callbacks.size() != 1 || result.callbacks[0].kind != CallbackKind::sendData) {
                throw Failure{call + " was accepted with " + plural(result.callbacks.size(), "callback") +
                              ", not one sendData"};
            }
            expectOwn(result.callbacks, call, hostContext, 0);
            ++accepted;
        } else if (result.value == pddll_errRefused || result.value == pddll_errBadCommand) {
            if (!result.callbacks.empty()) throw Failure{call + " was refused but sent something"};
            refused += (refused.empty() ? "" : ", ") + call + " (" + std::to_string(result.value) + ")";
        } else {
            throw Failure{call + " returned " + std::to_string(result.value) + ", not a documented result code"};
        }
    };
    // A huge range is tried at both ends rather than walked whole.
    const int64_t count = int64_t{caps.presets->last} - caps.presets->first + 1;
    for (int64_t i = 0; i < count; ++i) {
        if (i == kMaxPresetsTried / 2 && count > kMaxPresetsTried) i = count - kMaxPresetsTried / 2;
        const auto preset = static_cast<int32_t>(caps.presets->first + i);
        tryCommand(pddll_cmdGotoPreset, preset, "goto");
        tryCommand(pddll_cmdStorePreset, preset, "store");
    }
    for (const auto &aux : caps.aux) tryCommand(pddll_cmdAux, aux.index, "aux");
    driver.release(instance);
    return {Status::pass, std::to_string(accepted) + " accepted" + (refused.empty() ? "" : "; refused: " + refused)};
}

}  // namespace pddll::host::checks
