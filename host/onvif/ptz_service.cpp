// The PTZ service: nodes, configurations, status, moves, presets and
// auxiliary commands over the device core. One function an operation, one
// row in the table at the end.
#include "onvif/service_support.h"

#include "pddll.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <variant>

namespace pddll::host::onvif {

using devices::DeviceState;
using devices::StoredPreset;

std::string ptzNodeToken(const DeviceState &device) { return "node_" + profileTokenOf(device.id); }
std::string ptzConfigurationToken(const DeviceState &device) { return "ptz_" + profileTokenOf(device.id); }
std::string profileName(const DeviceState &device, const char *prefix) { return xmlSafe(prefix + device.uri, 64); }

namespace {

// ---- reading a request's values ----

std::optional<double> readCoordinate(pugi::xml_node element, const char *attribute) {
    const pugi::xml_attribute value = plainAttribute(element, attribute);
    if (!value) return std::nullopt;
    const std::string text = value.value();
    char *end = nullptr;
    const double parsed = std::strtod(text.c_str(), &end);
    if (text.empty() || end != text.c_str() + text.size() || !std::isfinite(parsed)) {
        throw Refused{faults::invalidArgVal("InvalidArgVal", "'" + std::string(attribute) + "' is not a number")};
    }
    return parsed;
}

// A vector of PanTilt (x, y) and Zoom (x), each optional, in the one space allowed for each.
struct PtzVector {
    std::optional<double> pan, tilt, zoom;
};

PtzVector readVector(pugi::xml_node parent, const char *panTiltSpace, const char *zoomSpace, const char *badValue, double zoomMin) {
    PtzVector vector;
    if (!parent) return vector;
    const auto checkSpace = [](pugi::xml_node element, const char *uri) {
        const pugi::xml_attribute given = plainAttribute(element, "space");
        if (given && std::string_view(given.value()) != uri) {
            throw Refused{faults::invalidArgVal("SpaceNotSupported", "the space '" + shown(given.value()) + "' is not supported")};
        }
    };
    const auto inRange = [badValue](std::optional<double> value, double min) {
        if (value && (*value < min || *value > 1)) {
            throw Refused{faults::invalidArgVal(badValue, "a value is outside " + number(min) + " to 1")};
        }
        return value;
    };
    if (const pugi::xml_node panTilt = childElement(parent, ns::kSchema, "PanTilt")) {
        checkSpace(panTilt, panTiltSpace);
        vector.pan = inRange(readCoordinate(panTilt, "x"), -1);
        vector.tilt = inRange(readCoordinate(panTilt, "y"), -1);
        if (!vector.pan || !vector.tilt) throw Refused{faults::invalidArgs("PanTilt needs both x and y")};
    }
    if (const pugi::xml_node zoom = childElement(parent, ns::kSchema, "Zoom")) {
        checkSpace(zoom, zoomSpace);
        vector.zoom = inRange(readCoordinate(zoom, "x"), zoomMin);
        if (!vector.zoom) throw Refused{faults::invalidArgs("Zoom needs x")};
    }
    return vector;
}

int32_t scaled(double value, double scale) {
    const double product = std::round(value * scale);
    return int32_t(std::clamp(product, -2147483648.0, 2147483647.0));
}

// The preset number a PresetToken names ("3"), or nothing.
std::optional<int32_t> presetNumber(const std::string &token) {
    int32_t value = 0;
    const auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), value);
    if (token.empty() || error != std::errc() || end != token.data() + token.size()) return std::nullopt;
    return value;
}

const StoredPreset *storedPreset(const DeviceState &device, int32_t number) {
    const auto found = std::lower_bound(device.presets.begin(), device.presets.end(), number,
                                        [](const StoredPreset &preset, int32_t n) { return preset.number < n; });
    return found != device.presets.end() && found->number == number ? &*found : nullptr;
}

// The stored preset the request's PresetToken names; a NoToken fault otherwise.
int32_t storedPresetNamed(const ServiceCall &call, const DeviceState &device) {
    const std::string token = call.argument("PresetToken");
    const std::optional<int32_t> preset = presetNumber(token);
    if (!preset || !storedPreset(device, *preset)) {
        throw Refused{faults::invalidArgVal("NoToken", "no preset has the token '" + shown(token) + "'")};
    }
    return *preset;
}

void requireMoves(const DeviceState &device, MoveMode mode, const char *what) {
    if (device.moves != mode) {
        throw Refused{{SoapFault::sender, {"InvalidArgVal", "SpaceNotSupported"},
                       std::string("this device moves by ") + moveModeName(device.moves) + ": it has no " + what}};
    }
}

// The fault the core would answer a command with for a device it cannot
// reach: for what no command is submitted for.
void requireReachable(const DeviceState &device) {
    devices::Refusal refusal = devices::Refusal::none;
    if (device.driver == devices::DriverState::failed) {
        refusal = devices::Refusal::notOpen;
    } else if (device.link == devices::LinkState::down) {
        refusal = devices::Refusal::linkDown;
    }
    if (refusal == devices::Refusal::none) return;
    devices::Outcome outcome;
    outcome.kind = devices::Outcome::Kind::refused;
    outcome.refusal = refusal;
    outcome.reason = devices::refusalText(refusal) + (device.fault.empty() ? std::string() : ": " + device.fault);
    throw Refused{outcomeFault(outcome)};
}

}  // namespace

// xs:duration as ONVIF clients send timeouts ("PT10S", "PT1M30.5S", "P1DT2H"),
// in whole milliseconds (finer fractions are dropped). Nothing when it is no
// such duration or is over `longest`: each part is read digit by digit and
// given up once over it, so no length of digits can overflow.
std::optional<std::chrono::milliseconds> parseDuration(std::string_view text, std::chrono::milliseconds longest) {
    const int64_t limit = longest.count();
    if (text.size() < 3 || text.front() != 'P') return std::nullopt;
    size_t at = 1;
    bool inTime = false, any = false;
    int64_t total = 0;
    const std::string_view dateUnits = "D", timeUnits = "HMS";
    size_t lastUnit = 0;  // units come in order, each at most once
    while (at < text.size()) {
        if (text[at] == 'T') {
            if (inTime) return std::nullopt;
            inTime = true;
            lastUnit = 0;
            if (++at == text.size()) return std::nullopt;  // "P1DT": a T needs a part after it
            continue;
        }
        int64_t whole = 0;
        size_t digits = 0;
        while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
            whole = whole * 10 + (text[at] - '0');
            if (whole > limit) return std::nullopt;  // over the longest even in milliseconds
            ++at;
            ++digits;
        }
        int64_t milliseconds = 0;  // the fraction, seconds only
        bool fraction = false;
        if (at < text.size() && text[at] == '.') {
            fraction = true;
            ++at;
            size_t fractionDigits = 0;
            for (int64_t place = 100; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++fractionDigits) {
                milliseconds += (text[at] - '0') * place;
                place /= 10;
            }
            if (fractionDigits == 0) return std::nullopt;
        }
        if (digits == 0 || at == text.size()) return std::nullopt;
        const char unit = text[at++];
        const std::string_view units = inTime ? timeUnits : dateUnits;
        const size_t place = units.find(unit);
        if (place == std::string_view::npos || place + 1 <= lastUnit || (fraction && unit != 'S')) return std::nullopt;
        lastUnit = place + 1;
        const int64_t unitMilliseconds = !inTime ? 86400000 : unit == 'H' ? 3600000 : unit == 'M' ? 60000 : 1000;
        if (whole > (limit - total) / unitMilliseconds) return std::nullopt;  // no product can pass the limit
        total += whole * unitMilliseconds + milliseconds;
        if (total > limit) return std::nullopt;
        any = true;
    }
    if (!any) return std::nullopt;
    return std::chrono::milliseconds(total);
}

std::string durationText(std::chrono::milliseconds length) {
    const long long milliseconds = length.count();
    std::string text = "PT" + std::to_string(milliseconds / 1000);
    if (milliseconds % 1000 != 0) {
        char fraction[8];
        std::snprintf(fraction, sizeof fraction, ".%03lld", milliseconds % 1000);
        std::string digits = fraction;
        while (digits.back() == '0') digits.pop_back();
        text += digits;
    }
    return text + "S";
}

namespace {

// ---- what the answers hold ----

void addSpace(pugi::xml_node parent, const char *name, const char *uri, bool twoAxes, double min, double max) {
    pugi::xml_node description = parent.append_child(name);
    addText(description, "tt:URI", uri);
    addRange(description, "tt:XRange", min, max);
    if (twoAxes) addRange(description, "tt:YRange", min, max);
}

void addSpaces(pugi::xml_node spaces, const DeviceState &device) {
    if (device.moves == MoveMode::position) {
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

std::optional<int32_t> homePresetOf(const ServiceCall &call, const DeviceState &device) {
    const auto options = call.options.devices.find(device.id);
    return options == call.options.devices.end() ? std::nullopt : options->second.homePreset;
}

int64_t presetCapacity(const ServiceCall &call) {
    const Capabilities &capabilities = call.core.driver().capabilities;
    if (!capabilities.presets) return 0;
    const int64_t range = int64_t(capabilities.presets->last) - capabilities.presets->first + 1;
    return std::min<int64_t>(range, int64_t(call.options.maxStoredPresets));
}

void addNode(pugi::xml_node node, const DeviceState &device, const ServiceCall &call) {
    node.append_attribute("token") = ptzNodeToken(device).c_str();
    node.append_attribute("FixedHomePosition") = "false";
    addText(node, "tt:Name", profileName(device, "PTZ of "));
    addSpaces(node.append_child("tt:SupportedPTZSpaces"), device);
    addText(node, "tt:MaximumNumberOfPresets", std::to_string(presetCapacity(call)));
    addText(node, "tt:HomeSupported", homePresetOf(call, device) ? "true" : "false");
    for (const AuxFunction &aux : call.core.driver().capabilities.aux) addText(node, "tt:AuxiliaryCommands", xmlSafe(aux.name));
}

// The device the request's token of this kind names.
DeviceState deviceByToken(const ServiceCall &call, const char *argumentName, std::string (*tokenOf)(const DeviceState &),
                          const char *subcode, const char *what) {
    const std::string token = call.argument(argumentName);
    for (DeviceState &device : call.core.devices()) {
        if (tokenOf(device) == token) return std::move(device);
    }
    throw Refused{faults::invalidArgVal(subcode, "no " + std::string(what) + " has the token '" + shown(token) + "'")};
}

// ---- the operations ----

void getNodes(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("tptz:GetNodesResponse");
    for (const DeviceState &device : call.core.devices()) addNode(response.append_child("tptz:PTZNode"), device, call);
    call.finish(envelope);
}

void getNode(ServiceCall &call) {
    const DeviceState device = deviceByToken(call, "NodeToken", ptzNodeToken, "NoEntity", "node");
    ResponseEnvelope envelope;
    addNode(envelope.body().append_child("tptz:GetNodeResponse").append_child("tptz:PTZNode"), device, call);
    call.finish(envelope);
}

void getConfigurations(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("tptz:GetConfigurationsResponse");
    for (const DeviceState &device : call.core.devices()) addPtzConfiguration(response.append_child("tptz:PTZConfiguration"), device, call);
    call.finish(envelope);
}

void getConfiguration(ServiceCall &call) {
    const DeviceState device = deviceByToken(call, "PTZConfigurationToken", ptzConfigurationToken, "NoConfig", "configuration");
    ResponseEnvelope envelope;
    addPtzConfiguration(envelope.body().append_child("tptz:GetConfigurationResponse").append_child("tptz:PTZConfiguration"), device, call);
    call.finish(envelope);
}

void getConfigurationOptions(ServiceCall &call) {
    const DeviceState device = deviceByToken(call, "ConfigurationToken", ptzConfigurationToken, "NoConfig", "configuration");
    ResponseEnvelope envelope;
    pugi::xml_node options =
        envelope.body().append_child("tptz:GetConfigurationOptionsResponse").append_child("tptz:PTZConfigurationOptions");
    addSpaces(options.append_child("tt:Spaces"), device);
    pugi::xml_node timeout = options.append_child("tt:PTZTimeout");
    addText(timeout, "tt:Min", "PT0S");
    addText(timeout, "tt:Max", "PT" + std::to_string(call.options.maxMoveTimeout.count()) + "S");
    call.finish(envelope);
}

void getStatus(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const double positionScale = call.options.positionScale;
    ResponseEnvelope envelope;
    pugi::xml_node status = envelope.body().append_child("tptz:GetStatusResponse").append_child("tptz:PTZStatus");
    // A position only when the host knows it; the schema lets it be left out.
    if (device.position) {
        pugi::xml_node position = status.append_child("tt:Position");
        pugi::xml_node panTilt = position.append_child("tt:PanTilt");
        panTilt.append_attribute("x") = number(device.position->pan / positionScale).c_str();
        panTilt.append_attribute("y") = number(device.position->tilt / positionScale).c_str();
        panTilt.append_attribute("space") = space::kPanTiltPosition;
        pugi::xml_node zoom = position.append_child("tt:Zoom");
        zoom.append_attribute("x") = number(device.position->zoom / positionScale).c_str();
        zoom.append_attribute("space") = space::kZoomPosition;
    }
    const devices::PtzAxes speed = device.speed.value_or(devices::PtzAxes{});
    pugi::xml_node moveStatus = status.append_child("tt:MoveStatus");
    addText(moveStatus, "tt:PanTilt", speed.pan != 0 || speed.tilt != 0 ? "MOVING" : "IDLE");
    addText(moveStatus, "tt:Zoom", speed.zoom != 0 ? "MOVING" : "IDLE");
    addText(status, "tt:UtcTime", utcDateTime(std::chrono::system_clock::now()));
    call.finish(envelope);
}

void answerMoved(ServiceCall &call, const char *responseName) {
    ResponseEnvelope envelope;
    envelope.body().append_child(responseName);
    call.finish(envelope);
}

void continuousMove(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    requireMoves(device, MoveMode::speed, "continuous moves");
    const pugi::xml_node velocity = call.argumentElement("Velocity");
    if (!velocity) throw Refused{faults::invalidArgs("ContinuousMove needs a Velocity")};
    const PtzVector speed = readVector(velocity, space::kPanTiltVelocity, space::kZoomVelocity, "InvalidVelocity", -1);
    // The move's lease: the core stops the device once it ends with no newer
    // move. A zero Timeout stops it at once rather than never.
    devices::CommandOptions options;
    options.lease = call.options.defaultMoveTimeout;
    if (const pugi::xml_node given = call.argumentElement("Timeout")) {
        const std::optional<std::chrono::milliseconds> timeout = parseDuration(trimmedText(given), call.options.maxMoveTimeout);
        if (!timeout) {
            throw Refused{faults::invalidArgVal("InvalidArgVal", "the Timeout is not a duration up to PT" +
                                                                     std::to_string(call.options.maxMoveTimeout.count()) + "S")};
        }
        options.lease = std::max(*timeout, std::chrono::milliseconds(1));
    }
    const double scale = call.options.velocityScale;
    submitMove(call, device.id,
               Operation::movement(scaled(speed.pan.value_or(0), scale), scaled(speed.tilt.value_or(0), scale), scaled(speed.zoom.value_or(0), scale)),
               options);
    answerMoved(call, "tptz:ContinuousMoveResponse");
}

void stop(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const auto stops = [&](const char *axis) {
        const std::string given = call.argument(axis);
        if (given.empty() || given == "true" || given == "1") return true;
        if (given == "false" || given == "0") return false;
        throw Refused{faults::invalidArgVal("InvalidArgVal", std::string(axis) + " must be true or false")};
    };
    const bool panTilt = stops("PanTilt"), zoom = stops("Zoom");
    // A move to a position ends where it goes: nothing to stop. Clients stop
    // pan and tilt, then zoom, each with a Stop of its own: an axis the host
    // knows to be still is not stopped again. Either way, a device that
    // cannot be reached is said to be so, as every command says it (and the
    // core sends a stop it refused for that once the device is back).
    const devices::PtzAxes speed = device.speed.value_or(devices::PtzAxes{});
    const bool panTiltMoves = speed.pan != 0 || speed.tilt != 0, zoomMoves = speed.zoom != 0;
    if (device.moves == MoveMode::position || !((panTilt && panTiltMoves) || (zoom && zoomMoves))) {
        requireReachable(device);
    } else {
        // The axes not stopped keep their speed and what is left of their lease.
        const Operation move = Operation::movement(panTilt ? 0 : speed.pan, panTilt ? 0 : speed.tilt, zoom ? 0 : speed.zoom);
        devices::CommandOptions options;
        options.lease = std::chrono::milliseconds(0);
        if (device.leaseEnds) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*device.leaseEnds - std::chrono::steady_clock::now());
            options.lease = std::max(left, std::chrono::milliseconds(1));
        }
        submitMove(call, device.id, move, options);
    }
    answerMoved(call, "tptz:StopResponse");
}

void moveTo(ServiceCall &call, bool absolute) {
    const DeviceState device = deviceNamed(call);
    requireMoves(device, MoveMode::position, absolute ? "absolute moves" : "relative moves");
    const pugi::xml_node target = call.argumentElement(absolute ? "Position" : "Translation");
    if (!target) throw Refused{faults::invalidArgs(call.request.name + (absolute ? " needs a Position" : " needs a Translation"))};
    const PtzVector vector = absolute ? readVector(target, space::kPanTiltPosition, space::kZoomPosition, "InvalidPosition", 0)
                                      : readVector(target, space::kPanTiltTranslation, space::kZoomTranslation, "InvalidTranslation", -1);
    // A relative move, and an absolute one that leaves an axis out, start
    // where the newest move sends the head: refused when the host cannot
    // tell where that is, rather than moved from a guess.
    if ((!absolute || !vector.pan || !vector.zoom) && !device.goingTo) {
        throw Refused{{SoapFault::receiver, {"Action", "NoStatus"},
                       "the head's position is not known (nothing this host sent placed it, or a command since may have "
                       "moved it): an AbsoluteMove with PanTilt and Zoom makes it known"}};
    }
    const devices::PtzAxes base = device.goingTo.value_or(devices::PtzAxes{});
    const double limit = call.options.positionScale;
    const auto axis = [&](std::optional<double> value, int32_t current, double low) {
        if (!value) return current;
        const double wanted = absolute ? *value * limit : current + *value * limit;
        return scaled(std::clamp(wanted, low, limit), 1);  // a relative move stops at the edge
    };
    submitMove(call, device.id,
               Operation::movement(axis(vector.pan, base.pan, -limit), axis(vector.tilt, base.tilt, -limit), axis(vector.zoom, base.zoom, 0)));
    answerMoved(call, absolute ? "tptz:AbsoluteMoveResponse" : "tptz:RelativeMoveResponse");
}

void absoluteMove(ServiceCall &call) { moveTo(call, true); }
void relativeMove(ServiceCall &call) { moveTo(call, false); }

std::string presetNameShown(const StoredPreset &preset) {
    // A name kept from elsewhere that is no sound XML text is not shown as is.
    return !preset.name.empty() && isSoundText(preset.name) ? preset.name : "Preset " + std::to_string(preset.number);
}

void getPresets(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("tptz:GetPresetsResponse");
    for (const StoredPreset &preset : device.presets) {
        pugi::xml_node node = response.append_child("tptz:Preset");
        node.append_attribute("token") = std::to_string(preset.number).c_str();
        addText(node, "tt:Name", presetNameShown(preset));
    }
    call.finish(envelope);
}

// The first number from `from` up that is neither stored nor `unavailable`
// (being stored, or refused by the driver): a binary search over the stored
// ones (sorted, each once) for the first gap, then past any unavailable one.
std::optional<int32_t> freePresetNumber(const std::vector<StoredPreset> &stored, const std::function<bool(int32_t)> &unavailable,
                                        int64_t from, int64_t last) {
    while (from <= last) {
        auto begin = std::lower_bound(stored.begin(), stored.end(), from,
                                      [](const StoredPreset &preset, int64_t n) { return preset.number < n; });
        // Within [begin, end) the numbers run from..from+k without a gap up to the
        // first place where number != from + offset: that offset is the gap.
        size_t low = 0, high = size_t(stored.end() - begin);
        while (low < high) {
            const size_t middle = low + (high - low) / 2;
            if (int64_t(begin[middle].number) == from + int64_t(middle)) low = middle + 1;
            else high = middle;
        }
        const int64_t candidate = from + int64_t(low);
        if (candidate > last) return std::nullopt;
        if (!unavailable(int32_t(candidate))) return int32_t(candidate);
        from = candidate + 1;
    }
    return std::nullopt;
}

// The numbers a SetPreset without a PresetToken tries, at most, in one
// request: after each the driver refuses it picks the next free one.
constexpr int kPresetPicksPerRequest = 16;

// A SetPreset without a PresetToken, while it looks for a number the driver
// accepts. Its handlers run on the device's worker, after the request's
// objects are gone: it holds copies only (the core outlives the services).
struct PresetPick {
    devices::DeviceCore &core;
    std::shared_ptr<ServiceMemory> memory;
    std::string device, name;
    int64_t first = 0, last = 0;
    size_t capacity = 0;
    int picksLeft = kPresetPicksPerRequest;
    std::function<void(ServiceAnswer)> done;
};

// The next number for the pick, marked pending; a TooManyPresets fault when
// the device holds as many as it may or every number is stored, pending or
// refused by the driver.
std::variant<int32_t, SoapFault> pickPresetNumber(const PresetPick &pick, const DeviceState &device) {
    const size_t storedInRange = size_t(std::count_if(device.presets.begin(), device.presets.end(), [&](const StoredPreset &p) {
        return p.number >= pick.first && p.number <= pick.last;
    }));
    std::lock_guard<std::mutex> lock(pick.memory->pendingMutex);
    std::set<int32_t> &pending = pick.memory->pendingStores[pick.device];
    const std::set<int32_t> &refused = pick.memory->refusedPicks[pick.device];
    if (storedInRange + pending.size() >= pick.capacity) {
        return faults::refusedAction("TooManyPresets", "the device holds as many presets as it may");
    }
    const auto unavailable = [&](int32_t n) { return pending.count(n) != 0 || refused.count(n) != 0; };
    const std::optional<int32_t> picked = freePresetNumber(device.presets, unavailable, pick.first, pick.last);
    if (!picked) return faults::refusedAction("TooManyPresets", "every preset number is stored or refused by the driver");
    pending.insert(*picked);
    return *picked;
}

// Stores the pick's preset at `number` (marked pending); on the driver's
// refusal remembers the number as refused and tries the next free one.
void storePicked(const std::shared_ptr<PresetPick> &pick, int32_t number) {
    Operation store = Operation::storePresetNumber(number);
    store.name = pick->name;
    --pick->picksLeft;
    auto answered = [pick, number](const devices::Outcome &outcome) {
        bool again = false;
        {
            std::lock_guard<std::mutex> lock(pick->memory->pendingMutex);
            pick->memory->pendingStores[pick->device].erase(number);
            std::set<int32_t> &refused = pick->memory->refusedPicks[pick->device];
            // Remembered up to the device's capacity: a driver that refuses
            // every number of a wide range fills no more than that.
            // Only the driver's refusal of the argument says the number is
            // not for it; any other fault is answered as it is.
            if (outcome.kind == devices::Outcome::Kind::refused && outcome.refusal == devices::Refusal::driverRefused &&
                outcome.result == pddll_errRefused && refused.size() < pick->capacity) {
                refused.insert(number);
                again = pick->picksLeft > 0;
            }
        }
        if (outcome.succeeded()) {
            ResponseEnvelope envelope;
            addText(envelope.body().append_child("tptz:SetPresetResponse"), "tptz:PresetToken", std::to_string(number));
            return pick->done(okAnswer(envelope));
        }
        if (!again) return pick->done(faultAnswer(outcomeFault(outcome)));
        const std::optional<DeviceState> device = pick->core.device(pick->device);
        if (!device) return pick->done(faultAnswer(outcomeFault(outcome)));
        const auto next = pickPresetNumber(*pick, *device);
        if (const SoapFault *fault = std::get_if<SoapFault>(&next)) return pick->done(faultAnswer(*fault));
        storePicked(pick, std::get<int32_t>(next));
    };
    const devices::Submitted submitted = pick->core.submit(pick->device, store, answered);
    if (submitted.settled) answered(*submitted.settled);
}

void refuseTakenName(const DeviceState &device, const std::string &name, std::optional<int32_t> number) {
    if (name.empty()) return;
    for (const StoredPreset &other : device.presets) {
        if (other.number != number && other.name == name) {
            throw Refused{faults::invalidArgVal("PresetExist", "preset " + std::to_string(other.number) + " has that name")};
        }
    }
}

void setPreset(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const Capabilities &capabilities = call.core.driver().capabilities;
    if (!capabilities.presets) throw Refused{faults::refusedAction("TooManyPresets", "the driver advertises no presets")};
    const int64_t first = capabilities.presets->first, last = capabilities.presets->last;
    const std::string token = call.argument("PresetToken");
    std::string name = call.argument("PresetName");
    if (name.size() > devices::kMaxPresetNameBytes || !isSoundText(name)) {
        throw Refused{faults::invalidArgVal("InvalidPresetName", "a preset name is at most " + std::to_string(devices::kMaxPresetNameBytes) +
                                                                     " bytes of UTF-8 text without control characters")};
    }
    const size_t capacity = size_t(presetCapacity(call));
    if (token.empty()) {
        refuseTakenName(device, name, std::nullopt);
        auto pick = std::make_shared<PresetPick>(
            PresetPick{call.core, call.memory, device.id, name, first, last, capacity, kPresetPicksPerRequest, call.done});
        const auto number = pickPresetNumber(*pick, device);
        if (const SoapFault *fault = std::get_if<SoapFault>(&number)) throw Refused{*fault};
        return storePicked(pick, std::get<int32_t>(number));
    }
    const std::optional<int32_t> given = presetNumber(token);
    if (!given || *given < first || *given > last) {
        throw Refused{faults::invalidArgVal("NoToken", "no preset has the token '" + shown(token) + "'")};
    }
    const int32_t preset = *given;
    const StoredPreset *existing = storedPreset(device, preset);
    if (!existing) {
        const size_t storedInRange = size_t(std::count_if(device.presets.begin(), device.presets.end(), [&](const StoredPreset &p) {
            return p.number >= first && p.number <= last;
        }));
        std::lock_guard<std::mutex> lock(call.memory->pendingMutex);
        if (storedInRange + call.memory->pendingStores[device.id].size() >= capacity) {
            throw Refused{faults::refusedAction("TooManyPresets", "the device holds as many presets as it may")};
        }
    }
    refuseTakenName(device, name, preset);
    if (name.empty() && existing) name = existing->name;  // stored again, under the name it had
    Operation store = Operation::storePresetNumber(preset);
    store.name = name;
    answerAfterCall(call, device.id, store, [preset, memory = call.memory, device = device.id](pugi::xml_node body) {
        {
            // The driver took it after all: a later pick may use it again.
            std::lock_guard<std::mutex> lock(memory->pendingMutex);
            memory->refusedPicks[device].erase(preset);
        }
        addText(body.append_child("tptz:SetPresetResponse"), "tptz:PresetToken", std::to_string(preset));
    });
}

void gotoPreset(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const int32_t preset = storedPresetNamed(call, device);
    answerAfterCall(call, device.id, Operation::gotoPresetNumber(preset),
                    [](pugi::xml_node body) { body.append_child("tptz:GotoPresetResponse"); });
}

void removePreset(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const int32_t preset = storedPresetNamed(call, device);
    if (!call.core.forgetPreset(device.id, preset)) {
        throw Refused{faults::invalidArgVal("NoToken", "no preset has the token '" + std::to_string(preset) + "'")};
    }
    ResponseEnvelope envelope;
    envelope.body().append_child("tptz:RemovePresetResponse");
    call.finish(envelope);
}

void sendAuxiliaryCommand(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const std::string data = call.argument("AuxiliaryData");
    const std::vector<AuxFunction> &aux = call.core.driver().capabilities.aux;
    const auto found = std::find_if(aux.begin(), aux.end(), [&](const AuxFunction &each) { return each.name == data; });
    if (found == aux.end()) {
        throw Refused{faults::invalidArgVal("InvalidArgVal", "the driver has no auxiliary command '" + shown(data) + "'")};
    }
    answerAfterCall(call, device.id, Operation::auxIndex(found->index), [](pugi::xml_node body) {
        addText(body.append_child("tptz:SendAuxiliaryCommandResponse"), "tptz:AuxiliaryResponse", "");
    });
}

int32_t homePresetNamed(const ServiceCall &call, const DeviceState &device) {
    const std::optional<int32_t> home = homePresetOf(call, device);
    if (!home) {
        throw Refused{{SoapFault::receiver, {"Action", "NoHomePosition"}, "this device has no home position (serve's --home-preset)"}};
    }
    return *home;
}

void gotoHomePosition(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const int32_t home = homePresetNamed(call, device);
    if (!storedPreset(device, home)) {
        throw Refused{{SoapFault::receiver, {"Action", "NoHomePosition"},
                       "the home position (preset " + std::to_string(home) + ") was never stored: SetHomePosition stores it"}};
    }
    answerAfterCall(call, device.id, Operation::gotoPresetNumber(home),
                    [](pugi::xml_node body) { body.append_child("tptz:GotoHomePositionResponse"); });
}

void setHomePosition(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    Operation store = Operation::storePresetNumber(homePresetNamed(call, device));
    const StoredPreset *existing = storedPreset(device, store.numbers[0]);
    store.name = existing && !existing->name.empty() ? existing->name : "Home";
    answerAfterCall(call, device.id, store, [](pugi::xml_node body) { body.append_child("tptz:SetHomePositionResponse"); });
}

void getServiceCapabilities(ServiceCall &call) {
    ResponseEnvelope envelope;
    addPtzServiceCapabilities(envelope.body().append_child("tptz:GetServiceCapabilitiesResponse"));
    call.finish(envelope);
}

const HandlerRow kPtzOperations[] = {
    {"GetServiceCapabilities", getServiceCapabilities},
    {"GotoHomePosition", gotoHomePosition},
    {"SetHomePosition", setHomePosition},
    {"GetNodes", getNodes},
    {"GetNode", getNode},
    {"GetConfigurations", getConfigurations},
    {"GetConfiguration", getConfiguration},
    {"GetConfigurationOptions", getConfigurationOptions},
    {"GetStatus", getStatus},
    {"ContinuousMove", continuousMove},
    {"Stop", stop},
    {"AbsoluteMove", absoluteMove},
    {"RelativeMove", relativeMove},
    {"GetPresets", getPresets},
    {"SetPreset", setPreset},
    {"GotoPreset", gotoPreset},
    {"RemovePreset", removePreset},
    {"SendAuxiliaryCommand", sendAuxiliaryCommand},
};

}  // namespace

void addPtzServiceCapabilities(pugi::xml_node parent) {
    pugi::xml_node capabilities = parent.append_child("tptz:Capabilities");
    capabilities.append_attribute("EFlip") = "false";
    capabilities.append_attribute("Reverse") = "false";
    capabilities.append_attribute("GetCompatibleConfigurations") = "false";
    capabilities.append_attribute("MoveStatus") = "true";
    capabilities.append_attribute("StatusPosition") = "true";
}

void addPtzConfiguration(pugi::xml_node configuration, const DeviceState &device, const ServiceCall &call) {
    configuration.append_attribute("token") = ptzConfigurationToken(device).c_str();
    addText(configuration, "tt:Name", profileName(device, "PTZ of "));
    addText(configuration, "tt:UseCount", "1");
    addText(configuration, "tt:NodeToken", ptzNodeToken(device));
    if (device.moves == MoveMode::position) {
        // (The schema's own spelling: "Pant".)
        addText(configuration, "tt:DefaultAbsolutePantTiltPositionSpace", space::kPanTiltPosition);
        addText(configuration, "tt:DefaultAbsoluteZoomPositionSpace", space::kZoomPosition);
        addText(configuration, "tt:DefaultRelativePanTiltTranslationSpace", space::kPanTiltTranslation);
        addText(configuration, "tt:DefaultRelativeZoomTranslationSpace", space::kZoomTranslation);
    } else {
        addText(configuration, "tt:DefaultContinuousPanTiltVelocitySpace", space::kPanTiltVelocity);
        addText(configuration, "tt:DefaultContinuousZoomVelocitySpace", space::kZoomVelocity);
    }
    // Full speed unless told: a move's speed is the client's, scaled.
    pugi::xml_node speed = configuration.append_child("tt:DefaultPTZSpeed");
    pugi::xml_node panTiltSpeed = speed.append_child("tt:PanTilt");
    panTiltSpeed.append_attribute("x") = "1";
    panTiltSpeed.append_attribute("y") = "1";
    panTiltSpeed.append_attribute("space") = space::kPanTiltSpeed;
    pugi::xml_node zoomSpeed = speed.append_child("tt:Zoom");
    zoomSpeed.append_attribute("x") = "1";
    zoomSpeed.append_attribute("space") = space::kZoomSpeed;
    // What a ContinuousMove without a Timeout lasts: the core stops the device then.
    addText(configuration, "tt:DefaultPTZTimeout", durationText(call.options.defaultMoveTimeout));
    // The whole of each generic space: what the device is told is always within it.
    pugi::xml_node panTiltRange = configuration.append_child("tt:PanTiltLimits").append_child("tt:Range");
    addText(panTiltRange, "tt:URI", space::kPanTiltPosition);
    addRange(panTiltRange, "tt:XRange", -1, 1);
    addRange(panTiltRange, "tt:YRange", -1, 1);
    pugi::xml_node zoomRange = configuration.append_child("tt:ZoomLimits").append_child("tt:Range");
    addText(zoomRange, "tt:URI", space::kZoomPosition);
    addRange(zoomRange, "tt:XRange", 0, 1);
}

void answerPtzService(ServiceCall &call) {
    if (const Handler handler = handlerFor(kPtzOperations, call.request.name)) return handler(call);
    call.fail(faults::actionNotSupported("the PTZ service has no operation " + shown(call.request.name)));
}

}  // namespace pddll::host::onvif
