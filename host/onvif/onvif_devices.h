// What the ONVIF endpoint needs from the rest of `ptzhost serve`: the devices
// as media profiles, what the driver describes about itself, and a way to hand
// a device an operation. The endpoint reaches devices only through this.
#pragma once

#include "descriptors/capabilities.h"
#include "session/operation.h"

#include <cstdint>
#include <string>
#include <vector>

namespace pddll::host::onvif {

// A device operation is the host's own: the console's queue takes it as is.
using pddll::host::Operation;

// How the device reads the three numbers of a move.
enum class MoveMode { speed, position };

// What became of a submitted operation. Only queued and replaced (a newer
// move took the place of one still waiting) count as done.
struct Outcome {
    enum Kind { queued, replaced, refused } kind = refused;
    std::string reason;  // refused: why, for the client's fault
};

// The last operation the host commanded a device, as ONVIF's status shows it.
struct CommandedState {
    int32_t pan = 0, tilt = 0, zoom = 0;  // position mode: where; speed mode: how fast
    bool moving = false;                   // speed mode with a speed other than zero
};

struct Profile {
    std::string token;  // stable for the endpoint's life: "profile_1", ...
    std::string name;   // shown to the user, e.g. the device's URI
    std::string model;  // the driver's model for this device
    MoveMode mode = MoveMode::speed;
};

// Every call is made on the endpoint's strand, one at a time.
class OnvifDevices {
public:
    virtual ~OnvifDevices() = default;
    virtual std::vector<Profile> profiles() = 0;
    // The driver's capabilities document, read: preset range and aux names.
    virtual const Capabilities &capabilities() = 0;
    virtual std::vector<std::string> models() = 0;
    virtual std::string firmwareVersion() = 0;
    // Hands the operation to the profile's device queue and returns at once.
    virtual Outcome submit(const std::string &profileToken, const Operation &operation) = 0;
    virtual CommandedState commanded(const std::string &profileToken) = 0;
};

}  // namespace pddll::host::onvif
