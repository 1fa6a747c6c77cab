// The device, media and PTZ services: each request the endpoint accepted,
// answered from OnvifDevices. Each device is one media profile with its own
// PTZ configuration and node. Every refusal is decided before any submit.
#pragma once

#include "onvif/onvif_devices.h"
#include "onvif/soap_envelope.h"
#include "onvif/soap_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace pddll::host::onvif {

inline constexpr const char *kDeviceServicePath = "/onvif/device_service";
inline constexpr const char *kMediaServicePath = "/onvif/media_service";
inline constexpr const char *kPtzServicePath = "/onvif/ptz_service";

struct ServiceOptions {
    // ONVIF's generic spaces run -1..1 (zoom positions 0..1); a device's move
    // numbers are these times the scale, rounded.
    double velocityScale = 100;
    double positionScale = 100;
    std::string manufacturer = "pddll";
    // GetPresets lists the advertised numbers up to this many.
    size_t maxListedPresets = 1000;
    // The longest ContinuousMove timeout a client may ask for.
    std::chrono::seconds maxMoveTimeout{3600};
};

struct ServiceAnswer {
    std::string envelope;
    unsigned httpStatus = 200;
    // A ContinuousMove with a timeout: the endpoint calls timedStop() then.
    struct StopLater {
        std::string profileToken;
        std::chrono::milliseconds after;
        uint64_t moveNumber;
    };
    std::optional<StopLater> stopLater;
};

class OnvifServices {
public:
    OnvifServices(OnvifDevices &devices, ServiceOptions options = {});

    // What may be asked without a UsernameToken: the clock (a client needs it
    // to make a token) and where the services are.
    static bool needsNoCredentials(const SoapRequest &request);
    static bool isServicePath(std::string_view path);

    // `baseAddress` is how the client reached the endpoint ("http://127.0.0.1:8000"),
    // for the service addresses it is given.
    ServiceAnswer answer(const SoapRequest &request, const std::string &baseAddress);
    // Stops the profile's move numbered `moveNumber`, unless a newer operation came since.
    void timedStop(const std::string &profileToken, uint64_t moveNumber);

private:
    struct Context;
    ServiceAnswer device(const SoapRequest &request, const std::string &baseAddress);
    ServiceAnswer media(const SoapRequest &request);
    ServiceAnswer ptz(const SoapRequest &request);

    OnvifDevices &devices_;
    ServiceOptions options_;
    // Preset names, by profile then preset number: the device keeps positions only.
    std::map<std::string, std::map<int32_t, std::string>> presetNames_;
    // Operations submitted, by profile: a timed stop stops only the move it was for.
    std::map<std::string, uint64_t> operationCount_;
};

}  // namespace pddll::host::onvif
