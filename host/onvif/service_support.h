// What the device, media, PTZ and events services share: one request being answered
// (ServiceCall), the table type each service looks its operations up in, the
// refusal thrown before any submit, XML text checks and the pieces of answers
// more than one service writes.
#pragma once

#include "onvif/services.h"
#include "onvif/xml_names.h"
#include "text/sound_text.h"

#include <pugixml.hpp>

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace pddll::host::onvif {

namespace space {
inline constexpr const char *kPanTiltPosition = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
inline constexpr const char *kZoomPosition = "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
inline constexpr const char *kPanTiltTranslation = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
inline constexpr const char *kZoomTranslation = "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace";
inline constexpr const char *kPanTiltVelocity = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
inline constexpr const char *kZoomVelocity = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
inline constexpr const char *kPanTiltSpeed = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
inline constexpr const char *kZoomSpeed = "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";
}  // namespace space

// A fault decided while answering, before anything was submitted: thrown by
// a handler, answered by OnvifServices::answer().
struct Refused {
    SoapFault fault;
};

struct ServiceMemory {
    // Preset numbers a SetPreset without a token picked and the driver has
    // not answered yet: another may not pick them. The outcome handlers,
    // on the devices' threads, take them out.
    std::mutex pendingMutex;
    std::map<std::string, std::set<int32_t>> pendingStores;
    // Numbers the driver refused to store a picked preset at: never picked
    // again (a SetPreset that names one tries it anew).
    std::map<std::string, std::set<int32_t>> refusedPicks;
};

// One request being answered. A handler either answers through finish() or
// fail(), or hands `done` on to an outcome handler of the core.
struct ServiceCall {
    const SoapRequest &request;
    const std::string &baseAddress;
    devices::DeviceCore &core;
    const ServiceOptions &options;
    const std::shared_ptr<ServiceMemory> &memory;
    std::function<void(ServiceAnswer)> done;
    std::string_view path = kDeviceServicePath;  // where it was sent: a subscription's own address names it
    EventSubscriptions *events = nullptr;        // the Events service's pull points

    // The text of the operation's argument `name` (in its service's namespace), trimmed.
    std::string argument(const char *name) const;
    pugi::xml_node argumentElement(const char *name) const;
    void finish(const ResponseEnvelope &envelope);
    void fail(const SoapFault &fault);
};

using Handler = void (*)(ServiceCall &call);
struct HandlerRow {
    std::string_view operation;
    Handler handler;
};

// The row for the operation, or nullptr.
template <size_t N>
Handler handlerFor(const HandlerRow (&table)[N], std::string_view operation) {
    for (const HandlerRow &row : table) {
        if (row.operation == operation) return row.handler;
    }
    return nullptr;
}

// Each service's entry: answers the operation from its table, or the fault
// that it has none.
void answerDeviceService(ServiceCall &call);
void answerMediaService(ServiceCall &call);
void answerPtzService(ServiceCall &call);
// ONVIF's events operations and WS-BaseNotification's Renew and Unsubscribe.
void answerEventsService(ServiceCall &call);

ServiceAnswer faultAnswer(const SoapFault &fault);
ServiceAnswer okAnswer(const ResponseEnvelope &envelope);

// A client's text as a fault's reason shows it: short, and printable ASCII
// only, so that the reason is sound XML and UTF-8 whatever was sent.
std::string shown(std::string_view text);
// The text with every byte that breaks isSoundText() replaced by '?', at most
// `maxBytes` long (cut on a character's boundary, "..." included): a core's or
// driver's text in an answer.
std::string xmlSafe(std::string_view text, size_t maxBytes = 512);

void addText(pugi::xml_node parent, const char *name, const std::string &text);
std::string number(double value);
void addRange(pugi::xml_node parent, const char *name, double min, double max);

// The device the request's ProfileToken (or `argumentName`) names, with its
// state now; a NoProfile fault otherwise.
devices::DeviceState deviceNamed(const ServiceCall &call, const char *argumentName = "ProfileToken");

// The fault for an outcome that is not a success: the core's reason, and for
// a driver's refusal its result code.
SoapFault outcomeFault(const devices::Outcome &outcome);

// Submits the command and answers once the driver's call is done: with the
// body `success` writes, or the outcome's fault.
void answerAfterCall(ServiceCall &call, const std::string &device, const Operation &operation,
                     std::function<void(pugi::xml_node body)> success, std::function<void()> afterwards = {});

// Submits the move (with `options`: a speed move's lease); throws the fault
// when the core refused it at once (the device not open, its link down, its
// queue full).
void submitMove(ServiceCall &call, const std::string &device, const Operation &move,
                const devices::CommandOptions &options = {});

// An xs:duration ("PT10S", "PT1M30.5S", "P1DT2H") in whole milliseconds;
// nothing when it is none or is over `longest`. No text overflows it.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text, std::chrono::milliseconds longest);
// The xs:duration of a length: "PT5S", "PT0.25S".
std::string durationText(std::chrono::milliseconds length);
// The xs:dateTime of an instant, in UTC to the second: "2027-01-05T04:50:00Z".
std::string utcDateTime(std::chrono::system_clock::time_point instant);

// The PTZ node and configuration of a device, as the media service's
// profiles carry them too: "node_profile_1", "ptz_profile_1".
std::string ptzNodeToken(const devices::DeviceState &device);
std::string ptzConfigurationToken(const devices::DeviceState &device);
void addPtzConfiguration(pugi::xml_node configuration, const devices::DeviceState &device, const ServiceCall &call);
// Each service's tds/trt/tptz:Capabilities, for its GetServiceCapabilities
// and the device service's GetServices.
void addDeviceServiceCapabilities(pugi::xml_node parent);
void addMediaServiceCapabilities(pugi::xml_node parent, const ServiceCall &call);
void addPtzServiceCapabilities(pugi::xml_node parent);
void addEventsServiceCapabilities(pugi::xml_node parent, const ServiceCall &call);

// The name a profile (or its part, after `prefix`) shows for its device: its
// URI, as sound XML text of at most 64 bytes, ONVIF's longest name.
std::string profileName(const devices::DeviceState &device, const char *prefix = "");

}  // namespace pddll::host::onvif
