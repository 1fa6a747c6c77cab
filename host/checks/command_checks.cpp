// The checks of pddll_execute: unknown codes refused, advertised presets and
// aux indexes accepted or refused with a documented code.
#include "checks/check_bodies.h"

#include "checks/check_support.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <map>
#include <string>
#include <utility>
#include <vector>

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

namespace {

// Refusals of advertised arguments, folded into ranges a line can hold:
// "goto and store 65-128 refused (-2)".
class Refusals {
public:
    void add(const std::string &what, int64_t code, int64_t argument) { byKind_[{what, code}].push_back(argument); }
    bool empty() const { return byKind_.empty(); }
    size_t count(const std::string &what) const {
        size_t n = 0;
        for (const auto &[kind, arguments] : byKind_) n += kind.first == what ? arguments.size() : 0;
        return n;
    }
    bool has(const std::string &what, int64_t argument) const {
        for (const auto &[kind, arguments] : byKind_) {
            if (kind.first == what && std::find(arguments.begin(), arguments.end(), argument) != arguments.end()) {
                return true;
            }
        }
        return false;
    }
    std::string text() const {
        std::string out;
        for (const auto &[kind, arguments] : byKind_) {
            out += (out.empty() ? "" : ", ") + kind.first + " " + foldedRanges(arguments) + " refused (" +
                   std::to_string(kind.second) + ")";
        }
        return out;
    }

private:
    std::map<std::pair<std::string, int64_t>, std::vector<int64_t>> byKind_;
};

bool documentedRefusal(int64_t value) { return value == pddll_errRefused || value == pddll_errBadCommand; }

}  // namespace

Outcome advertisedCommands(DriverSession &driver) {
    const Capabilities caps = readChecked(driver);
    const uint64_t hostContext = 0xADAD;
    const uint64_t instance = open(driver, hostContext);
    size_t accepted = 0;
    // The result of one command: accepted (one sendData), or refused (nothing
    // sent) with a documented code, returned; anything else fails the check.
    auto tryCommand = [&](int32_t code, int32_t argument, const char *what) -> int64_t {
        const CallResult result = driver.execute(instance, code, argument);
        const std::string call = std::string(what) + " " + std::to_string(argument);
        if (result.value == pddll_ok) {
            if (result.callbacks.size() != 1 || result.callbacks[0].kind != CallbackKind::sendData) {
                throw Failure{call + " was accepted with " + plural(result.callbacks.size(), "callback") +
                              ", not one sendData"};
            }
            expectOwn(result.callbacks, call, hostContext, 0);
            ++accepted;
        } else if (documentedRefusal(result.value)) {
            if (!result.callbacks.empty()) throw Failure{call + " was refused but sent something"};
        } else {
            throw Failure{call + " returned " + std::to_string(result.value) + ", not a documented result code"};
        }
        return result.value;
    };
    Refusals refusals;
    // A huge range is tried at both ends rather than walked whole.
    const int64_t count = int64_t{caps.presets->last} - caps.presets->first + 1;
    int64_t tried = 0;
    for (int64_t i = 0; i < count; ++i) {
        if (i == kMaxPresetsTried / 2 && count > kMaxPresetsTried) i = count - kMaxPresetsTried / 2;
        const auto preset = static_cast<int32_t>(caps.presets->first + i);
        const int64_t gotoResult = tryCommand(pddll_cmdGotoPreset, preset, "goto");
        const int64_t storeResult = tryCommand(pddll_cmdStorePreset, preset, "store");
        ++tried;
        if (gotoResult != pddll_ok && gotoResult == storeResult) {
            refusals.add("goto and store", gotoResult, preset);
        } else {
            if (gotoResult != pddll_ok) refusals.add("goto", gotoResult, preset);
            if (storeResult != pddll_ok) refusals.add("store", storeResult, preset);
        }
    }
    for (const auto &aux : caps.aux) {
        if (const int64_t result = tryCommand(pddll_cmdAux, aux.index, "aux"); result != pddll_ok) {
            refusals.add("aux", result, aux.index);
        }
    }
    driver.release(instance);
    const std::string summary = std::to_string(accepted) + " accepted";
    if (refusals.empty()) return {Status::pass, summary};
    // A driver may refuse a number inside its range, but a host offers its
    // users the range's bounds and each advertised aux function: refusing
    // those, or most of the range, means the document promises too much.
    const bool boundRefused = refusals.has("goto and store", caps.presets->first) ||
                              refusals.has("goto and store", caps.presets->last);
    const bool mostRefused = static_cast<int64_t>(refusals.count("goto and store")) * 2 > tried;
    if (boundRefused || mostRefused || refusals.count("aux") > 0) {
        return {Status::warn, refusals.text() + ", though advertised: advertise only the presets and aux "
                                                "indexes the driver accepts (" + summary + ")"};
    }
    return {Status::pass, summary + "; " + refusals.text()};
}

Outcome moveContract(DriverSession &driver) {
    const uint64_t hostContext = 0x30FE;
    const uint64_t instance = open(driver, hostContext);
    // Values are the host's and the device's to agree on: the driver passes
    // any of them through, the extremes of int32_t included.
    const int32_t values[][3] = {{0, 0, 0},
                                 {1, -1, 5},
                                 {-99, 999, -1000},
                                 {INT32_MIN, INT32_MAX, 0},
                                 {INT32_MAX, INT32_MIN, INT32_MIN},
                                 {INT32_MIN, INT32_MIN, INT32_MAX}};
    size_t sent = 0, refused = 0;
    for (const auto &v : values) {
        const std::string call = callText("pddll_movePtz", std::to_string(v[0]) + ", " + std::to_string(v[1]) +
                                                               ", " + std::to_string(v[2]));
        const CallResult result = driver.movePtz(instance, v[0], v[1], v[2]);
        if (result.value == pddll_ok) {
            if (result.callbacks.size() != 1 || result.callbacks[0].kind != CallbackKind::sendData) {
                throw Failure{call + " returned pddll_ok with " + plural(result.callbacks.size(), "callback") +
                              "; expected one sendData"};
            }
            expectOwn(result.callbacks, call, hostContext, 0);
            ++sent;
        } else if (documentedRefusal(result.value)) {
            expectNoCallback(result, call + ", refused,");
            ++refused;
        } else {
            throw Failure{call + " returned " + std::to_string(result.value) +
                          ", not a documented result code: return pddll_ok (0) once the bytes are handed to sendData"};
        }
    }
    driver.release(instance);
    // A callback made later, from a thread of the driver's own, shows now.
    if (const Callbacks late = driver.settle(std::chrono::milliseconds(50)); !late.empty()) {
        throw Failure{std::string("a ") + kindName(late.front().kind) + " arrived after pddll_movePtz had returned"};
    }
    return {Status::pass, plural(sent, "move") + " sent with one sendData each" +
                              (refused > 0 ? ", " + std::to_string(refused) + " refused with a documented code" : "") +
                              ", extremes of int32_t included"};
}

}  // namespace pddll::host::checks
