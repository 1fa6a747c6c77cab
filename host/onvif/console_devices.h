// The console's devices as the ONVIF endpoint sees them: one media profile a
// device, over the same ConsoleBackend (queues, links, driver processes) the
// page uses, so a command from either front end waits in the same queue.
#pragma once

#include "console/backend/console_backend.h"
#include "onvif/onvif_devices.h"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::onvif {

// "profile_1" for the console's device "1".
std::string profileTokenOf(const std::string &deviceId);

class ConsoleDevices final : public OnvifDevices {
public:
    // Reads nothing yet: the endpoint may be made, and bound, before the
    // backend opens its devices.
    ConsoleDevices(console::ConsoleBackend &backend, std::string firmwareVersion);
    // Reads the backend's devices once it is open, before the endpoint's
    // loop runs: they stay for the backend's life.
    void readDevices();

    std::vector<Profile> profiles() override { return profiles_; }
    const Capabilities &capabilities() override { return backend_.capabilities(); }
    std::vector<std::string> models() override { return backend_.models(); }
    std::string firmwareVersion() override { return firmwareVersion_; }
    // Safe from any thread: the backend's queues take commands from any.
    Outcome submit(const std::string &profileToken, const Operation &operation) override;
    CommandedState commanded(const std::string &profileToken) override;

private:
    // Where the profile is in profiles_ (and its device in deviceIds_).
    std::optional<size_t> placeOf(const std::string &profileToken) const;

    console::ConsoleBackend &backend_;
    std::string firmwareVersion_;
    std::vector<Profile> profiles_;
    std::vector<std::string> deviceIds_;  // by the profile's place in profiles_
};

}  // namespace pddll::host::onvif
