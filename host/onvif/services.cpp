// The device, media and PTZ services over OnvifDevices.
#include "onvif/services.h"

#include "onvif/xml_names.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <cstdio>

namespace pddll::host::onvif {

namespace {

namespace space {
constexpr const char *kPanTiltPosition = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/PositionGenericSpace";
constexpr const char *kZoomPosition = "http://www.onvif.org/ver10/tptz/ZoomSpaces/PositionGenericSpace";
constexpr const char *kPanTiltTranslation = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/TranslationGenericSpace";
constexpr const char *kZoomTranslation = "http://www.onvif.org/ver10/tptz/ZoomSpaces/TranslationGenericSpace";
constexpr const char *kPanTiltVelocity = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/VelocityGenericSpace";
constexpr const char *kZoomVelocity = "http://www.onvif.org/ver10/tptz/ZoomSpaces/VelocityGenericSpace";
constexpr const char *kPanTiltSpeed = "http://www.onvif.org/ver10/tptz/PanTiltSpaces/GenericSpeedSpace";
constexpr const char *kZoomSpeed = "http://www.onvif.org/ver10/tptz/ZoomSpaces/ZoomGenericSpeedSpace";
}  // namespace space

// A client's text as a fault's reason shows it: short, and printable ASCII
// only, so that the reason is sound XML and UTF-8 whatever was sent.
std::string shown(std::string_view text) {
    constexpr size_t kLongest = 64;
    std::string shown;
    for (const char c : text.substr(0, kLongest)) shown += (c >= ' ' && c <= '~') ? c : '?';
    if (text.size() > kLongest) shown += "...";
    return shown;
}

// A fault raised while answering; caught in answer() before anything was submitted.
struct Refusal {
    SoapFault fault;
};

ServiceAnswer faultAnswer(const SoapFault &fault) { return {faultEnvelope(fault), fault.httpStatus(), std::nullopt}; }

ServiceAnswer okAnswer(const ResponseEnvelope &envelope) { return {envelope.text(), 200, std::nullopt}; }

void addText(pugi::xml_node parent, const char *name, const std::string &text) {
    parent.append_child(name).text() = text.c_str();
}

std::string number(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

void addRange(pugi::xml_node parent, const char *name, double min, double max) {
    pugi::xml_node range = parent.append_child(name);
    addText(range, "tt:Min", number(min));
    addText(range, "tt:Max", number(max));
}

void addSpace(pugi::xml_node parent, const char *name, const char *uri, bool twoAxes, double min, double max) {
    pugi::xml_node description = parent.append_child(name);
    addText(description, "tt:URI", uri);
    addRange(description, "tt:XRange", min, max);
    if (twoAxes) addRange(description, "tt:YRange", min, max);
}

std::string argument(const SoapRequest &request, const char *name) {
    return trimmedText(childElement(request.operation, request.serviceNamespace, name));
}

// A percent-encoded scope item part: models may hold any character.
std::string scopePart(const std::string &text) {
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += char(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

std::optional<double> readCoordinate(pugi::xml_node element, const char *attribute) {
    const pugi::xml_attribute value = plainAttribute(element, attribute);
    if (!value) return std::nullopt;
    const std::string_view text = value.value();
    char *end = nullptr;
    const std::string copy(text);
    const double parsed = std::strtod(copy.c_str(), &end);
    if (copy.empty() || end != copy.c_str() + copy.size() || !std::isfinite(parsed)) {
        throw Refusal{faults::invalidArgVal("InvalidArgVal", "'" + std::string(attribute) + "' is not a number")};
    }
    return parsed;
}

// A vector of PanTilt (x, y) and Zoom (x), each optional, in the one space allowed for each.
struct PtzVector {
    std::optional<double> pan, tilt, zoom;
};

PtzVector readVector(pugi::xml_node parent, const char *panTiltSpace, const char *zoomSpace, const char *badValue,
                     double zoomMin) {
    PtzVector vector;
    if (!parent) return vector;
    const auto checkSpace = [](pugi::xml_node element, const char *uri) {
        const pugi::xml_attribute given = plainAttribute(element, "space");
        if (given && std::string_view(given.value()) != uri) {
            throw Refusal{faults::invalidArgVal("SpaceNotSupported", "the space '" + shown(given.value()) + "' is not supported")};
        }
    };
    const auto inRange = [badValue](std::optional<double> value, double min) {
        if (value && (*value < min || *value > 1)) {
            throw Refusal{faults::invalidArgVal(badValue, "a value is outside " + number(min) + " to 1")};
        }
        return value;
    };
    if (const pugi::xml_node panTilt = childElement(parent, ns::kSchema, "PanTilt")) {
        checkSpace(panTilt, panTiltSpace);
        vector.pan = inRange(readCoordinate(panTilt, "x"), -1);
        vector.tilt = inRange(readCoordinate(panTilt, "y"), -1);
        if (!vector.pan || !vector.tilt) throw Refusal{faults::invalidArgs("PanTilt needs both x and y")};
    }
    if (const pugi::xml_node zoom = childElement(parent, ns::kSchema, "Zoom")) {
        checkSpace(zoom, zoomSpace);
        vector.zoom = inRange(readCoordinate(zoom, "x"), zoomMin);
        if (!vector.zoom) throw Refusal{faults::invalidArgs("Zoom needs x")};
    }
    return vector;
}

int32_t scaled(double value, double scale) {
    const double product = std::round(value * scale);
    return int32_t(std::clamp(product, -2147483648.0, 2147483647.0));
}

// xs:duration as ONVIF clients send timeouts: "PT10S", "PT1M30.5S", "PT0.5S".
std::optional<std::chrono::milliseconds> parseDuration(const std::string &text) {
    if (text.size() < 3 || text.size() > 32 || text.compare(0, 2, "PT") != 0) return std::nullopt;
    double total = 0;
    size_t at = 2;
    bool any = false;
    while (at < text.size()) {
        size_t end = at;
        while (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.')) ++end;
        if (end == at || end == text.size()) return std::nullopt;
        const double value = std::strtod(text.substr(at, end - at).c_str(), nullptr);
        const char unit = text[end];
        if (unit == 'H') total += value * 3600;
        else if (unit == 'M') total += value * 60;
        else if (unit == 'S') total += value;
        else return std::nullopt;
        any = true;
        at = end + 1;
    }
    if (!any) return std::nullopt;
    return std::chrono::milliseconds(int64_t(std::llround(total * 1000)));
}

std::string utcNow(std::tm &broken) {
    const std::time_t now = std::time(nullptr);
    gmtime_r(&now, &broken);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &broken);
    return text;
}

}  // namespace

OnvifServices::OnvifServices(OnvifDevices &devices, ServiceOptions options)
    : devices_(devices), options_(std::move(options)) {}

bool OnvifServices::needsNoCredentials(const SoapRequest &request) {
    if (request.serviceNamespace != ns::kDevice) return false;
    return request.name == "GetSystemDateAndTime" || request.name == "GetCapabilities" || request.name == "GetServices";
}

bool OnvifServices::isServicePath(std::string_view path) {
    return path == kDeviceServicePath || path == kMediaServicePath || path == kPtzServicePath;
}

// What one request of the PTZ or media service works on.
struct OnvifServices::Context {
    Profile profile;
    const Capabilities &capabilities;
};

ServiceAnswer OnvifServices::answer(const SoapRequest &request, const std::string &baseAddress) {
    try {
        if (request.serviceNamespace == ns::kDevice) return device(request, baseAddress);
        if (request.serviceNamespace == ns::kMedia) return media(request);
        if (request.serviceNamespace == ns::kPtz) return ptz(request);
        return faultAnswer(faults::actionNotSupported("no service of this device has the namespace '" +
                                                      shown(request.serviceNamespace) + "'"));
    } catch (const Refusal &refusal) {
        return faultAnswer(refusal.fault);
    }
}

ServiceAnswer OnvifServices::device(const SoapRequest &request, const std::string &baseAddress) {
    ResponseEnvelope envelope;
    pugi::xml_node body = envelope.body();
    const std::string &name = request.name;
    if (name == "GetSystemDateAndTime") {
        std::tm now{};
        utcNow(now);
        pugi::xml_node time = body.append_child("tds:GetSystemDateAndTimeResponse").append_child("tds:SystemDateAndTime");
        addText(time, "tt:DateTimeType", "Manual");
        addText(time, "tt:DaylightSavings", "false");
        addText(time.append_child("tt:TimeZone"), "tt:TZ", "UTC0");
        pugi::xml_node utc = time.append_child("tt:UTCDateTime");
        pugi::xml_node clock = utc.append_child("tt:Time");
        addText(clock, "tt:Hour", std::to_string(now.tm_hour));
        addText(clock, "tt:Minute", std::to_string(now.tm_min));
        addText(clock, "tt:Second", std::to_string(now.tm_sec));
        pugi::xml_node date = utc.append_child("tt:Date");
        addText(date, "tt:Year", std::to_string(now.tm_year + 1900));
        addText(date, "tt:Month", std::to_string(now.tm_mon + 1));
        addText(date, "tt:Day", std::to_string(now.tm_mday));
        return okAnswer(envelope);
    }
    if (name == "GetDeviceInformation") {
        const std::vector<std::string> models = devices_.models();
        std::string model;
        for (const std::string &each : models) model += (model.empty() ? "" : ", ") + each;
        pugi::xml_node info = body.append_child("tds:GetDeviceInformationResponse");
        addText(info, "tds:Manufacturer", options_.manufacturer);
        addText(info, "tds:Model", model.empty() ? "PTZ" : model);
        addText(info, "tds:FirmwareVersion", devices_.firmwareVersion());
        addText(info, "tds:SerialNumber", "1");
        addText(info, "tds:HardwareId", models.empty() ? "PTZ" : models.front());
        return okAnswer(envelope);
    }
    if (name == "GetCapabilities") {
        const std::string category = argument(request, "Category");
        const bool all = category.empty() || category == "All";
        if (!all && category != "Device" && category != "Media" && category != "PTZ") {
            return faultAnswer({SoapFault::receiver, {"ActionNotSupported", "NoSuchService"},
                                "this device has no " + shown(category) + " service"});
        }
        pugi::xml_node capabilities = body.append_child("tds:GetCapabilitiesResponse").append_child("tds:Capabilities");
        if (all || category == "Device") {
            pugi::xml_node deviceNode = capabilities.append_child("tt:Device");
            addText(deviceNode, "tt:XAddr", baseAddress + kDeviceServicePath);
        }
        if (all || category == "Media") {
            pugi::xml_node mediaNode = capabilities.append_child("tt:Media");
            addText(mediaNode, "tt:XAddr", baseAddress + kMediaServicePath);
            pugi::xml_node streaming = mediaNode.append_child("tt:StreamingCapabilities");
            addText(streaming, "tt:RTPMulticast", "false");
            addText(streaming, "tt:RTP_TCP", "false");
            addText(streaming, "tt:RTP_RTSP_TCP", "false");
        }
        if (all || category == "PTZ") addText(capabilities.append_child("tt:PTZ"), "tt:XAddr", baseAddress + kPtzServicePath);
        return okAnswer(envelope);
    }
    if (name == "GetServices") {
        pugi::xml_node services = body.append_child("tds:GetServicesResponse");
        const struct { const char *uri, *path; int major, minor; } offered[] = {
            {ns::kDevice, kDeviceServicePath, 2, 0}, {ns::kMedia, kMediaServicePath, 2, 0}, {ns::kPtz, kPtzServicePath, 2, 0}};
        for (const auto &service : offered) {
            pugi::xml_node node = services.append_child("tds:Service");
            addText(node, "tds:Namespace", service.uri);
            addText(node, "tds:XAddr", baseAddress + service.path);
            pugi::xml_node version = node.append_child("tds:Version");
            addText(version, "tt:Major", std::to_string(service.major));
            addText(version, "tt:Minor", std::to_string(service.minor));
        }
        return okAnswer(envelope);
    }
    if (name == "GetScopes") {
        pugi::xml_node scopes = body.append_child("tds:GetScopesResponse");
        std::vector<std::string> items = {"onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/name/" + scopePart(options_.manufacturer)};
        for (const std::string &model : devices_.models()) items.push_back("onvif://www.onvif.org/hardware/" + scopePart(model));
        for (const std::string &item : items) {
            pugi::xml_node scope = scopes.append_child("tds:Scopes");
            addText(scope, "tt:ScopeDef", "Fixed");
            addText(scope, "tt:ScopeItem", item);
        }
        return okAnswer(envelope);
    }
    return faultAnswer(faults::actionNotSupported("the device service has no operation " + shown(name)));
}

namespace {

std::string nodeToken(const Profile &profile) { return "node_" + profile.token; }
std::string configurationToken(const Profile &profile) { return "ptz_" + profile.token; }

void addSpaces(pugi::xml_node spaces, const Profile &profile) {
    if (profile.mode == MoveMode::position) {
        addSpace(spaces, "tt:AbsolutePanTiltPositionSpace", space::kPanTiltPosition, true, -1, 1);
        addSpace(spaces, "tt:AbsoluteZoomPositionSpace", space::kZoomPosition, false, 0, 1);
        addSpace(spaces, "tt:RelativePanTiltTranslationSpace", space::kPanTiltTranslation, true, -1, 1);
        addSpace(spaces, "tt:RelativeZoomTranslationSpace", space::kZoomTranslation, false, -1, 1);
    } else {
        addSpace(spaces, "tt:ContinuousPanTiltVelocitySpace", space::kPanTiltVelocity, true, -1, 1);
        addSpace(spaces, "tt:ContinuousZoomVelocitySpace", space::kZoomVelocity, false, -1, 1);
    }
    pugi::xml_node panTiltSpeed = spaces.append_child("tt:PanTiltSpeedSpace");
    addText(panTiltSpeed, "tt:URI", space::kPanTiltSpeed);
    addRange(panTiltSpeed, "tt:XRange", 0, 1);
    pugi::xml_node zoomSpeed = spaces.append_child("tt:ZoomSpeedSpace");
    addText(zoomSpeed, "tt:URI", space::kZoomSpeed);
    addRange(zoomSpeed, "tt:XRange", 0, 1);
}

void addConfiguration(pugi::xml_node configuration, const Profile &profile) {
    configuration.append_attribute("token") = configurationToken(profile).c_str();
    addText(configuration, "tt:Name", "PTZ of " + profile.name);
    addText(configuration, "tt:UseCount", "1");
    addText(configuration, "tt:NodeToken", nodeToken(profile));
    if (profile.mode == MoveMode::position) {
        // (The schema's own spelling: "Pant".)
        addText(configuration, "tt:DefaultAbsolutePantTiltPositionSpace", space::kPanTiltPosition);
        addText(configuration, "tt:DefaultAbsoluteZoomPositionSpace", space::kZoomPosition);
        addText(configuration, "tt:DefaultRelativePanTiltTranslationSpace", space::kPanTiltTranslation);
        addText(configuration, "tt:DefaultRelativeZoomTranslationSpace", space::kZoomTranslation);
    } else {
        addText(configuration, "tt:DefaultContinuousPanTiltVelocitySpace", space::kPanTiltVelocity);
        addText(configuration, "tt:DefaultContinuousZoomVelocitySpace", space::kZoomVelocity);
    }
}

void addProfile(pugi::xml_node profileNode, const Profile &profile) {
    profileNode.append_attribute("token") = profile.token.c_str();
    profileNode.append_attribute("fixed") = "true";
    addText(profileNode, "tt:Name", profile.name);
    addConfiguration(profileNode.append_child("tt:PTZConfiguration"), profile);
}

}  // namespace

ServiceAnswer OnvifServices::media(const SoapRequest &request) {
    ResponseEnvelope envelope;
    pugi::xml_node body = envelope.body();
    if (request.name == "GetProfiles") {
        pugi::xml_node response = body.append_child("trt:GetProfilesResponse");
        for (const Profile &profile : devices_.profiles()) addProfile(response.append_child("trt:Profiles"), profile);
        return okAnswer(envelope);
    }
    if (request.name == "GetProfile") {
        const std::string token = argument(request, "ProfileToken");
        for (const Profile &profile : devices_.profiles()) {
            if (profile.token != token) continue;
            addProfile(body.append_child("trt:GetProfileResponse").append_child("trt:Profile"), profile);
            return okAnswer(envelope);
        }
        return faultAnswer(faults::invalidArgVal("NoProfile", "no profile has the token '" + shown(token) + "'"));
    }
    return faultAnswer(faults::actionNotSupported("this device has no video: the media service answers GetProfiles and GetProfile only"));
}

ServiceAnswer OnvifServices::ptz(const SoapRequest &request) {
    ResponseEnvelope envelope;
    pugi::xml_node body = envelope.body();
    const std::string &name = request.name;
    const std::vector<Profile> profiles = devices_.profiles();
    const Capabilities &capabilities = devices_.capabilities();
    const auto findBy = [&](auto tokenOf, const std::string &token, const char *subcode, const char *what) -> const Profile & {
        for (const Profile &profile : profiles) {
            if (tokenOf(profile) == token) return profile;
        }
        throw Refusal{faults::invalidArgVal(subcode, "no " + std::string(what) + " has the token '" + shown(token) + "'")};
    };
    const auto profileOf = [&]() -> const Profile & {
        return findBy([](const Profile &p) { return p.token; }, argument(request, "ProfileToken"), "NoProfile", "profile");
    };
    const auto presetNumber = [&](const std::string &token) {
        int32_t value = 0;
        const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
        if (token.empty() || error != std::errc() || end != token.data() + token.size() || !capabilities.presets ||
            value < capabilities.presets->first || value > capabilities.presets->last) {
            throw Refusal{faults::invalidArgVal("NoToken", "no preset has the token '" + shown(token) + "'")};
        }
        return value;
    };
    const auto submit = [&](const Profile &profile, const Operation &operation) {
        const Outcome outcome = devices_.submit(profile.token, operation);
        if (outcome.kind == Outcome::refused) {
            throw Refusal{{SoapFault::receiver, {"Action"}, "the device did not take the command: " + outcome.reason}};
        }
        return ++operationCount_[profile.token];
    };
    const auto move = &Operation::movement;
    const auto addNode = [&](pugi::xml_node node, const Profile &profile) {
        node.append_attribute("token") = nodeToken(profile).c_str();
        node.append_attribute("FixedHomePosition") = "false";
        addText(node, "tt:Name", "PTZ of " + profile.name);
        addSpaces(node.append_child("tt:SupportedPTZSpaces"), profile);
        const int64_t presetCount = capabilities.presets ? int64_t(capabilities.presets->last) - capabilities.presets->first + 1 : 0;
        addText(node, "tt:MaximumNumberOfPresets", std::to_string(presetCount));
        addText(node, "tt:HomeSupported", "false");
        for (const AuxFunction &aux : capabilities.aux) addText(node, "tt:AuxiliaryCommands", aux.name);
    };
    const auto requireMode = [](const Profile &profile, MoveMode mode, const char *what) {
        if (profile.mode != mode) {
            throw Refusal{{SoapFault::sender, {"InvalidArgVal", "SpaceNotSupported"},
                           std::string("this device moves by ") + (profile.mode == MoveMode::speed ? "speed" : "position") +
                               ": it has no " + what}};
        }
    };

    if (name == "GetNodes") {
        pugi::xml_node response = body.append_child("tptz:GetNodesResponse");
        for (const Profile &profile : profiles) addNode(response.append_child("tptz:PTZNode"), profile);
        return okAnswer(envelope);
    }
    if (name == "GetNode") {
        const Profile &profile = findBy(nodeToken, argument(request, "NodeToken"), "NoEntity", "node");
        addNode(body.append_child("tptz:GetNodeResponse").append_child("tptz:PTZNode"), profile);
        return okAnswer(envelope);
    }
    if (name == "GetConfigurations") {
        pugi::xml_node response = body.append_child("tptz:GetConfigurationsResponse");
        for (const Profile &profile : profiles) addConfiguration(response.append_child("tptz:PTZConfiguration"), profile);
        return okAnswer(envelope);
    }
    if (name == "GetConfiguration") {
        const Profile &profile = findBy(configurationToken, argument(request, "PTZConfigurationToken"), "NoConfig", "configuration");
        addConfiguration(body.append_child("tptz:GetConfigurationResponse").append_child("tptz:PTZConfiguration"), profile);
        return okAnswer(envelope);
    }
    if (name == "GetConfigurationOptions") {
        const Profile &profile = findBy(configurationToken, argument(request, "ConfigurationToken"), "NoConfig", "configuration");
        pugi::xml_node options = body.append_child("tptz:GetConfigurationOptionsResponse").append_child("tptz:PTZConfigurationOptions");
        addSpaces(options.append_child("tt:Spaces"), profile);
        pugi::xml_node timeout = options.append_child("tt:PTZTimeout");
        addText(timeout, "tt:Min", "PT0S");
        addText(timeout, "tt:Max", "PT" + std::to_string(options_.maxMoveTimeout.count()) + "S");
        return okAnswer(envelope);
    }
    if (name == "GetStatus") {
        const Profile &profile = profileOf();
        const CommandedState state = devices_.commanded(profile.token);
        std::tm now{};
        const std::string utc = utcNow(now);
        pugi::xml_node status = body.append_child("tptz:GetStatusResponse").append_child("tptz:PTZStatus");
        if (profile.mode == MoveMode::position) {
            pugi::xml_node position = status.append_child("tt:Position");
            pugi::xml_node panTilt = position.append_child("tt:PanTilt");
            panTilt.append_attribute("x") = number(state.pan / options_.positionScale).c_str();
            panTilt.append_attribute("y") = number(state.tilt / options_.positionScale).c_str();
            panTilt.append_attribute("space") = space::kPanTiltPosition;
            pugi::xml_node zoom = position.append_child("tt:Zoom");
            zoom.append_attribute("x") = number(state.zoom / options_.positionScale).c_str();
            zoom.append_attribute("space") = space::kZoomPosition;
        }
        pugi::xml_node moveStatus = status.append_child("tt:MoveStatus");
        const bool panTiltMoving = state.moving && (state.pan != 0 || state.tilt != 0);
        const bool zoomMoving = state.moving && state.zoom != 0;
        addText(moveStatus, "tt:PanTilt", panTiltMoving ? "MOVING" : "IDLE");
        addText(moveStatus, "tt:Zoom", zoomMoving ? "MOVING" : "IDLE");
        addText(status, "tt:UtcTime", utc);
        return okAnswer(envelope);
    }
    if (name == "ContinuousMove") {
        const Profile &profile = profileOf();
        requireMode(profile, MoveMode::speed, "continuous moves");
        const pugi::xml_node velocity = childElement(request.operation, ns::kPtz, "Velocity");
        if (!velocity) throw Refusal{faults::invalidArgs("ContinuousMove needs a Velocity")};
        const PtzVector speed = readVector(velocity, space::kPanTiltVelocity, space::kZoomVelocity, "InvalidVelocity", -1);
        std::optional<std::chrono::milliseconds> timeout;
        if (const pugi::xml_node given = childElement(request.operation, ns::kPtz, "Timeout")) {
            timeout = parseDuration(trimmedText(given));
            if (!timeout || *timeout > options_.maxMoveTimeout) {
                throw Refusal{faults::invalidArgVal("InvalidArgVal", "the Timeout is not a duration up to PT" +
                                                                         std::to_string(options_.maxMoveTimeout.count()) + "S")};
            }
        }
        const uint64_t moveNumber = submit(profile, move(scaled(speed.pan.value_or(0), options_.velocityScale),
                                                         scaled(speed.tilt.value_or(0), options_.velocityScale),
                                                         scaled(speed.zoom.value_or(0), options_.velocityScale)));
        body.append_child("tptz:ContinuousMoveResponse");
        ServiceAnswer answer = okAnswer(envelope);
        if (timeout) answer.stopLater = ServiceAnswer::StopLater{profile.token, *timeout, moveNumber};
        return answer;
    }
    if (name == "Stop") {
        const Profile &profile = profileOf();
        const auto stops = [&](const char *axis) {
            const std::string given = argument(request, axis);
            if (given.empty() || given == "true" || given == "1") return true;
            if (given == "false" || given == "0") return false;
            throw Refusal{faults::invalidArgVal("InvalidArgVal", std::string(axis) + " must be true or false")};
        };
        const bool panTilt = stops("PanTilt"), zoom = stops("Zoom");
        const CommandedState state = devices_.commanded(profile.token);
        // A device that moves to positions is never left moving: nothing to stop.
        if (profile.mode == MoveMode::speed && state.moving && (panTilt || zoom)) {
            submit(profile, move(panTilt ? 0 : state.pan, panTilt ? 0 : state.tilt, zoom ? 0 : state.zoom));
        }
        body.append_child("tptz:StopResponse");
        return okAnswer(envelope);
    }
    if (name == "AbsoluteMove" || name == "RelativeMove") {
        const Profile &profile = profileOf();
        const bool absolute = name == "AbsoluteMove";
        requireMode(profile, MoveMode::position, absolute ? "absolute moves" : "relative moves");
        const pugi::xml_node target = childElement(request.operation, ns::kPtz, absolute ? "Position" : "Translation");
        if (!target) throw Refusal{faults::invalidArgs(name + (absolute ? " needs a Position" : " needs a Translation"))};
        const PtzVector vector =
            absolute ? readVector(target, space::kPanTiltPosition, space::kZoomPosition, "InvalidPosition", 0)
                     : readVector(target, space::kPanTiltTranslation, space::kZoomTranslation, "InvalidTranslation", -1);
        const CommandedState state = devices_.commanded(profile.token);
        const double limit = options_.positionScale;
        const auto axis = [&](std::optional<double> value, int32_t current, double low) {
            if (!value) return current;
            const double wanted = absolute ? *value * limit : current + *value * limit;
            return scaled(std::clamp(wanted, low, limit), 1);  // a relative move stops at the edge
        };
        submit(profile, move(axis(vector.pan, state.pan, -limit), axis(vector.tilt, state.tilt, -limit), axis(vector.zoom, state.zoom, 0)));
        body.append_child(absolute ? "tptz:AbsoluteMoveResponse" : "tptz:RelativeMoveResponse");
        return okAnswer(envelope);
    }
    if (name == "GetPresets") {
        const Profile &profile = profileOf();
        pugi::xml_node response = body.append_child("tptz:GetPresetsResponse");
        if (capabilities.presets) {
            const auto &names = presetNames_[profile.token];
            const int64_t last = std::min<int64_t>(capabilities.presets->last,
                                                   int64_t(capabilities.presets->first) + int64_t(options_.maxListedPresets) - 1);
            for (int64_t preset = capabilities.presets->first; preset <= last; ++preset) {
                pugi::xml_node node = response.append_child("tptz:Preset");
                node.append_attribute("token") = std::to_string(preset).c_str();
                const auto kept = names.find(int32_t(preset));
                addText(node, "tt:Name", kept != names.end() ? kept->second : "Preset " + std::to_string(preset));
            }
        }
        return okAnswer(envelope);
    }
    if (name == "SetPreset") {
        const Profile &profile = profileOf();
        auto &names = presetNames_[profile.token];
        const std::string token = argument(request, "PresetToken");
        const std::string presetName = argument(request, "PresetName");
        if (presetName.size() > 64) throw Refusal{faults::invalidArgVal("InvalidPresetName", "a preset name has at most 64 characters")};
        int32_t preset = 0;
        if (!token.empty()) {
            preset = presetNumber(token);
        } else if (!capabilities.presets) {
            throw Refusal{faults::refusedAction("TooManyPresets", "the driver advertises no presets")};
        } else {
            // A new preset: the first advertised number with no name yet.
            int64_t free = capabilities.presets->first;
            while (free <= capabilities.presets->last && names.count(int32_t(free)) != 0) ++free;
            if (free > capabilities.presets->last) throw Refusal{faults::refusedAction("TooManyPresets", "every preset number has a name")};
            preset = int32_t(free);
        }
        for (const auto &[other, otherName] : names) {
            if (other != preset && !presetName.empty() && otherName == presetName) {
                throw Refusal{faults::invalidArgVal("PresetExist", "preset " + std::to_string(other) + " has that name")};
            }
        }
        submit(profile, Operation::storePresetNumber(preset));
        if (!presetName.empty()) names[preset] = presetName;
        else names.emplace(preset, "Preset " + std::to_string(preset));
        addText(body.append_child("tptz:SetPresetResponse"), "tptz:PresetToken", std::to_string(preset));
        return okAnswer(envelope);
    }
    if (name == "GotoPreset") {
        const Profile &profile = profileOf();
        submit(profile, Operation::gotoPresetNumber(presetNumber(argument(request, "PresetToken"))));
        body.append_child("tptz:GotoPresetResponse");
        return okAnswer(envelope);
    }
    if (name == "RemovePreset") {
        // The device keeps its positions; what goes is the preset's name.
        const Profile &profile = profileOf();
        presetNames_[profile.token].erase(presetNumber(argument(request, "PresetToken")));
        body.append_child("tptz:RemovePresetResponse");
        return okAnswer(envelope);
    }
    if (name == "SendAuxiliaryCommand") {
        const Profile &profile = profileOf();
        const std::string data = argument(request, "AuxiliaryData");
        const auto aux = std::find_if(capabilities.aux.begin(), capabilities.aux.end(),
                                      [&](const AuxFunction &each) { return each.name == data; });
        if (aux == capabilities.aux.end()) {
            throw Refusal{faults::invalidArgVal("InvalidArgVal", "the driver has no auxiliary command '" + shown(data) + "'")};
        }
        submit(profile, Operation::auxIndex(aux->index));
        addText(body.append_child("tptz:SendAuxiliaryCommandResponse"), "tptz:AuxiliaryResponse", "");
        return okAnswer(envelope);
    }
    return faultAnswer(faults::actionNotSupported("the PTZ service has no operation " + shown(name)));
}

void OnvifServices::timedStop(const std::string &profileToken, uint64_t moveNumber) {
    const auto count = operationCount_.find(profileToken);
    if (count == operationCount_.end() || count->second != moveNumber) return;  // a newer operation took over
    if (devices_.submit(profileToken, Operation::movement(0, 0, 0)).kind != Outcome::refused) ++count->second;
}

}  // namespace pddll::host::onvif
