// An OnvifDevices of the tests' own: two profiles over a capabilities
// document like our driver's, and a record of every operation submitted.
#pragma once

#include "onvif/onvif_devices.h"

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace pddll::host::onvif::testing {

// Presets 1..22, aux Loop (1), Jump (4) and Sleep (7).
inline constexpr const char *kCapabilitiesDocument =
    "<caps><presetRange>1-22</presetRange>"
    "<aux name='Loop' index='1'></aux><aux name='Jump' index='4'></aux><aux name='Sleep' index='7'></aux>"
    "</caps>";

struct Submitted {
    std::string profile;
    Operation operation;
};

class FakeDevices : public OnvifDevices {
public:
    // profile_1 moves by speed, profile_2 to positions.
    FakeDevices();

    std::vector<Profile> profiles() override;
    const Capabilities &capabilities() override { return capabilities_; }
    std::vector<std::string> models() override { return {"Dll_Model1", "Dll-Model2"}; }
    std::string firmwareVersion() override { return "0.1.0"; }
    Outcome submit(const std::string &profileToken, const Operation &operation) override;
    CommandedState commanded(const std::string &profileToken) override;

    std::vector<Submitted> submitted();
    void refuseEverything(bool refuse);

private:
    std::mutex mutex_;  // the endpoint's thread submits, the test's reads
    Capabilities capabilities_;
    std::vector<Submitted> submitted_;
    CommandedState state_[2];
    bool refuse_ = false;
};

// "move 50 -25 0", "store 3", "goto 3", "aux 4": for failure messages and comparisons.
std::string describe(const Operation &operation);
std::vector<std::string> describe(const std::vector<Submitted> &submitted, const std::string &profile);

}  // namespace pddll::host::onvif::testing
