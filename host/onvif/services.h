// The device, media, PTZ and events services: each request the endpoint
// accepted, answered over the device core. Each device "N" is one media
// profile "profile_N" with its own PTZ configuration and node, and the source
// of its link's and driver's events. A command is answered
// once its outcome is known: presets and auxiliary commands after the
// driver's call, moves once queued (a newer move may take a waiting one's
// place). Every refusal the services can decide is decided before any submit.
#pragma once

#include "devices/bounds.h"
#include "devices/device_core.h"
#include "onvif/device_identity.h"
#include "onvif/soap_envelope.h"
#include "onvif/soap_request.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::onvif {

inline constexpr const char *kDeviceServicePath = "/onvif/device_service";
inline constexpr const char *kMediaServicePath = "/onvif/media_service";
inline constexpr const char *kPtzServicePath = "/onvif/ptz_service";
inline constexpr const char *kEventsServicePath = "/onvif/events_service";
// A pull point's own address: this and its number ("/onvif/events_subscription/3").
inline constexpr const char *kEventSubscriptionPathPrefix = "/onvif/events_subscription/";

// Where a device's camera streams, as the user gave it, and what its profile
// advertises of the stream: as read from it at serve's start, or as given
// (--video), or these defaults when it could not be read.
struct DeviceVideo {
    std::string streamUri;    // rtsp://...; empty: the profile is PTZ only
    std::string snapshotUri;  // http://...; empty: none
    unsigned width = 1920, height = 1080, framesPerSecond = 25;
    std::string h264Profile = "Main";  // ONVIF's name: Baseline, Main, Extended, High
};

// What the services know of one device beyond the core: by the core's device id.
struct DeviceOptions {
    DeviceVideo video;
    std::optional<int32_t> homePreset;  // the preset GotoHomePosition recalls and SetHomePosition stores
};

struct ServiceOptions {
    // ONVIF's generic spaces run -1..1 (zoom positions 0..1); a device's move
    // numbers are these times the scale, rounded.
    double velocityScale = 100;
    double positionScale = 100;
    std::string manufacturer = "pddll";
    std::string firmwareVersion = "0";
    std::string location;  // the location scope: empty, the host's name
    DeviceIdentity identity;  // the serial number and hardware address GetDeviceInformation and GetNetworkInterfaces give
    // A ContinuousMove's timeout, when the client names none: the PTZ
    // configuration's DefaultPTZTimeout, after which the core stops the
    // device (serve's --move-lease, or the longest when that is 0).
    std::chrono::milliseconds defaultMoveTimeout{5000};
    // The longest ContinuousMove timeout a client may ask for.
    std::chrono::seconds maxMoveTimeout = devices::kLongestMoveLease;
    // Presets stored through ONVIF, at most, per device (and never more than
    // the driver's range holds).
    size_t maxStoredPresets = devices::kMaxStoredPresets;
    std::map<std::string, DeviceOptions> devices;  // by device id ("1", "2", ...)
};

struct ServiceAnswer {
    std::string envelope;
    unsigned httpStatus = 200;
};

// "profile_1" for the core's device "1"; the device of a profile token, or
// nothing when the token names none.
std::string profileTokenOf(const std::string &deviceId);
std::optional<std::string> deviceOfProfile(std::string_view profileToken);

// The device's scopes, as GetScopes and discovery give them: its type, the
// name (manufacturer), each driver model as hardware, the location; the
// Streaming profile and the video encoder type only when a device has a stream.
std::vector<std::string> scopeItems(const devices::DriverDescription &driver, const ServiceOptions &options);

// What the services remember between requests (shared with the outcome
// handlers they give the core, which may outlive a request).
struct ServiceMemory;
class EventSubscriptions;

class OnvifServices {
public:
    OnvifServices(devices::DeviceCore &core, ServiceOptions options = {});
    ~OnvifServices();

    // What may be asked without a UsernameToken: the clock (a client needs it
    // to make a token) and where the services are.
    static bool needsNoCredentials(const SoapRequest &request);
    static bool isServicePath(std::string_view path);

    // `baseAddress` is how the client reached the endpoint ("http://127.0.0.1:8000"),
    // for the service addresses it is given. `done` is called exactly once:
    // at once, or from the device's worker thread when the answer waits for
    // the driver's call. Called on one thread (the endpoint's strand) at a time.
    // `path` is where the request was sent (the device service's when not given).
    void answer(const SoapRequest &request, const std::string &baseAddress, std::function<void(ServiceAnswer)> done);
    void answer(const SoapRequest &request, const std::string &baseAddress, std::string_view path,
                std::function<void(ServiceAnswer)> done);

private:
    devices::DeviceCore &core_;
    ServiceOptions options_;
    std::shared_ptr<ServiceMemory> memory_;
    std::shared_ptr<EventSubscriptions> events_;
};

}  // namespace pddll::host::onvif
