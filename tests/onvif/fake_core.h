// A DeviceCore of the tests' own: two devices over a capabilities document
// like our driver's, a record of every command submitted, and outcomes that
// come at once (the driver's call succeeded, or as the test set) or when the
// test completes them, from the test's own thread.
#pragma once

#include "devices/device_core.h"

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace pddll::host::onvif::testing {

using devices::CommandId;
using devices::Outcome;

// Presets 1..22, aux Loop (1), Jump (4) and Sleep (7).
inline constexpr const char *kCapabilitiesDocument =
    "<caps><presetRange>1-22</presetRange>"
    "<aux name='Loop' index='1'></aux><aux name='Jump' index='4'></aux><aux name='Sleep' index='7'></aux>"
    "</caps>";

struct Submitted {
    std::string device;
    Operation operation;
    CommandId id = 0;
    std::optional<std::chrono::milliseconds> lease;  // as the front end asked
};

class FakeCore : public devices::DeviceCore {
public:
    // Device "1" moves by speed, "2" to positions; both open and connected.
    explicit FakeCore(const char *capabilitiesDocument = kCapabilitiesDocument);

    const devices::DriverDescription &driver() const override { return driver_; }
    std::vector<devices::DeviceState> devices() const override;
    std::optional<devices::DeviceState> device(const std::string &id) const override;
    devices::Submitted submit(const std::string &device, const Operation &operation, devices::OutcomeHandler done,
                              const devices::CommandOptions &options) override;
    devices::Submitted stopMoving(const std::string &device, devices::OutcomeHandler done) override;
    devices::Submitted reopen(const std::string &device, devices::OutcomeHandler done) override;
    bool forgetPreset(const std::string &device, int32_t number) override;
    void subscribe(std::function<void(const devices::DeviceEvent &)> listener) override;
    // Tells every listener, from the test's thread as from a device's.
    void emit(const devices::DeviceEvent &event);

    std::vector<Submitted> submitted() const;
    // Every later command to the device is refused before any queue, as the core does.
    void refuseAtOnce(const std::string &device, devices::Refusal refusal);
    // The next command's driver call returns this negative code (its name in the reason).
    void driverRefusesNext(int32_t result, std::string codeName);
    // Every store of this preset number is refused by the driver, as our driver refuses 2.
    void driverRefusesStoring(int32_t number);
    // Outcomes wait for complete() rather than come at once.
    void holdOutcomes(bool hold);
    std::vector<CommandId> heldCommands() const;
    // Ends a held command: `called` when no outcome is given.
    void complete(CommandId id, std::optional<Outcome> outcome = std::nullopt);
    // A preset as if stored earlier (kept from an earlier run).
    void storePreset(const std::string &device, int32_t number, std::string name);
    // A move as another front end (the console) submits it.
    CommandId submitFromConsole(const std::string &device, const Operation &move);

private:
    struct Held {
        Submitted submitted;
        devices::OutcomeHandler done;
    };
    // Records what the core records on success: presets, and where the head is or goes.
    Outcome succeed(const Submitted &command);
    devices::DeviceState *find(const std::string &id);

    mutable std::mutex mutex_;  // the endpoint's thread submits, the test's reads and completes
    devices::DriverDescription driver_;
    std::vector<devices::DeviceState> states_;
    std::vector<Submitted> submitted_;
    std::map<std::string, devices::Refusal> refusals_;
    std::deque<std::pair<int32_t, std::string>> driverRefusals_;
    std::set<int32_t> refusedStores_;
    bool hold_ = false;
    std::vector<Held> held_;
    CommandId nextId_ = 0;
    std::vector<std::function<void(const devices::DeviceEvent &)>> listeners_;
};

// "move 50 -25 0", "store 3 Door", "goto 3", "aux 4": for failure messages and comparisons.
std::string describe(const Operation &operation);
std::vector<std::string> describe(const std::vector<Submitted> &submitted, const std::string &device);

}  // namespace pddll::host::onvif::testing
