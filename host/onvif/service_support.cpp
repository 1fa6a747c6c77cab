// The services' shared pieces: answering a call, XML text, outcomes as faults.
#include "onvif/service_support.h"

#include "text/sound_text.h"

#include <cstdio>
#include <ctime>

namespace pddll::host::onvif {

using devices::Outcome;
using devices::Refusal;

std::string ServiceCall::argument(const char *name) const { return trimmedText(argumentElement(name)); }

pugi::xml_node ServiceCall::argumentElement(const char *name) const {
    return childElement(request.operation, request.serviceNamespace, name);
}

void ServiceCall::finish(const ResponseEnvelope &envelope) { done(okAnswer(envelope)); }
void ServiceCall::fail(const SoapFault &fault) { done(faultAnswer(fault)); }

ServiceAnswer faultAnswer(const SoapFault &fault) { return {faultEnvelope(fault), fault.httpStatus()}; }
ServiceAnswer okAnswer(const ResponseEnvelope &envelope) { return {envelope.text(), 200}; }

std::string shown(std::string_view text) {
    constexpr size_t kLongest = 64;
    std::string shown;
    for (const char c : text.substr(0, kLongest)) shown += (c >= ' ' && c <= '~') ? c : '?';
    if (text.size() > kLongest) shown += "...";
    return shown;
}

std::string xmlSafe(std::string_view text, size_t maxBytes) {
    // Each byte replaced stays one byte: the safe text is as long as the text.
    constexpr std::string_view kCut = "...";
    const bool cut = text.size() > maxBytes;
    const size_t room = cut ? (maxBytes > kCut.size() ? maxBytes - kCut.size() : 0) : maxBytes;
    std::string safe;
    for (size_t at = 0; at < text.size();) {
        const size_t length = soundCharacterAt(text, at);
        if (safe.size() + std::max<size_t>(length, 1) > room) break;
        if (length == 0) {
            safe += '?';
            ++at;
        } else {
            safe.append(text.substr(at, length));
            at += length;
        }
    }
    if (cut && safe.size() + kCut.size() <= maxBytes) safe += kCut;
    return safe;
}

std::string utcDateTime(std::chrono::system_clock::time_point instant) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(instant);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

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

devices::DeviceState deviceNamed(const ServiceCall &call, const char *argumentName) {
    const std::string token = call.argument(argumentName);
    if (const auto device = deviceOfProfile(token)) {
        if (auto state = call.core.device(*device)) return std::move(*state);
    }
    throw Refused{faults::invalidArgVal("NoProfile", "no profile has the token '" + shown(token) + "'")};
}

SoapFault outcomeFault(const Outcome &outcome) {
    const std::string reason = xmlSafe(outcome.reason.empty() ? refusalText(outcome.refusal) : outcome.reason);
    switch (outcome.kind) {
        case Outcome::Kind::called: break;
        case Outcome::Kind::replaced:
            return {SoapFault::receiver, {"Action", "Replaced"},
                    "a newer move took this command's place before it reached the driver"};
        case Outcome::Kind::timedOut: return {SoapFault::receiver, {"Action", "TimedOut"}, reason};
        case Outcome::Kind::driverFailed: return {SoapFault::receiver, {"Action", "DriverFailed"}, reason};
        case Outcome::Kind::refused:
            switch (outcome.refusal) {
                case Refusal::driverRefused:
                    return {SoapFault::receiver, {"Action", "DriverRefused"},
                            reason + " (result " + std::to_string(outcome.result) + ")"};
                case Refusal::notOpen: return {SoapFault::receiver, {"Action", "NotOpen"}, reason};
                case Refusal::linkDown: return {SoapFault::receiver, {"Action", "LinkDown"}, reason};
                case Refusal::queueFull: return {SoapFault::receiver, {"Action", "QueueFull"}, reason};
                case Refusal::stopping: return {SoapFault::receiver, {"Action", "Stopping"}, reason};
                case Refusal::invalid: return faults::invalidArgVal("InvalidArgVal", reason);
                case Refusal::noSuchDevice: return faults::invalidArgVal("NoProfile", reason);
                case Refusal::none: break;
            }
            break;
    }
    return {SoapFault::receiver, {"Action"}, reason};
}

void answerAfterCall(ServiceCall &call, const std::string &device, const Operation &operation,
                     std::function<void(pugi::xml_node body)> success, std::function<void()> afterwards) {
    // The handler may run on the device's worker, after this request's
    // objects are gone: it holds copies only.
    auto answered = [done = call.done, success = std::move(success), afterwards](const Outcome &outcome) {
        if (afterwards) afterwards();
        if (!outcome.succeeded()) return done(faultAnswer(outcomeFault(outcome)));
        ResponseEnvelope envelope;
        success(envelope.body());
        done(okAnswer(envelope));
    };
    const devices::Submitted submitted = call.core.submit(device, operation, answered);
    if (submitted.settled) answered(*submitted.settled);
}

void submitMove(ServiceCall &call, const std::string &device, const Operation &move, const devices::CommandOptions &options) {
    const devices::Submitted submitted = call.core.submit(device, move, {}, options);
    // A move is answered once queued: a `replaced` outcome later is no fault,
    // a newer move simply came first.
    if (submitted.settled && submitted.settled->kind != Outcome::Kind::called &&
        submitted.settled->kind != Outcome::Kind::replaced) {
        throw Refused{outcomeFault(*submitted.settled)};
    }
}

}  // namespace pddll::host::onvif
