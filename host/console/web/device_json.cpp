// The core's state, events and outcomes as the page's and the API's JSON.
#include "console/web/device_json.h"

#include "text/bytes_text.h"

#include <nlohmann/json.hpp>

namespace pddll::host::console {

namespace {

using nlohmann::json;
namespace devices = pddll::host::devices;

// A driver's or a device's text need not be UTF-8: replace what is not, rather than throw.
std::string dumped(const json &document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); }

json sentJson(const std::vector<devices::SentBytes> &sent) {
    json list = json::array();
    for (const devices::SentBytes &bytes : sent) {
        json item = {{"hex", pddll::host::hexPairs(bytes.bytes)},
                     {"text", pddll::host::printable(bytes.bytes)},
                     {"delivered", bytes.delivered}};
        if (!bytes.fault.empty()) item["message"] = pddll::host::escaped(bytes.fault);
        list.push_back(std::move(item));
    }
    return list;
}

json outcomeObject(const devices::Outcome &outcome) {
    json object = {{"id", outcome.id}, {"outcome", devices::outcomeKindName(outcome.kind)}};
    switch (outcome.kind) {
        case devices::Outcome::Kind::called:
            object["result"] = outcome.result;
            object["delivered"] = outcome.delivered;
            object["sent"] = sentJson(outcome.sent);
            break;
        case devices::Outcome::Kind::refused:
            object["refusal"] = devices::refusalName(outcome.refusal);
            if (outcome.refusal == devices::Refusal::driverRefused) object["result"] = outcome.result;
            object["error"] = pddll::host::escaped(outcome.reason);
            break;
        case devices::Outcome::Kind::replaced: object["by"] = outcome.replacedBy; break;
        case devices::Outcome::Kind::timedOut: object["error"] = pddll::host::escaped(outcome.reason); break;
    }
    return object;
}

}  // namespace

std::string base64(std::string_view bytes) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t left = bytes.size() - i;
        uint32_t group = uint32_t(uint8_t(bytes[i])) << 16;
        if (left > 1) group |= uint32_t(uint8_t(bytes[i + 1])) << 8;
        if (left > 2) group |= uint32_t(uint8_t(bytes[i + 2]));
        text += alphabet[(group >> 18) & 63];
        text += alphabet[(group >> 12) & 63];
        text += left > 1 ? alphabet[(group >> 6) & 63] : '=';
        text += left > 2 ? alphabet[group & 63] : '=';
    }
    return text;
}

std::string driverJson(const devices::DriverDescription &driver) {
    const Capabilities &capabilities = driver.capabilities;
    json caps = json::object();
    caps["presets"] = capabilities.presets
                          ? json{{"first", capabilities.presets->first}, {"last", capabilities.presets->last}}
                          : json(nullptr);
    caps["aux"] = json::array();
    for (const AuxFunction &aux : capabilities.aux) caps["aux"].push_back({{"name", aux.name}, {"index", aux.index}});
    caps["parameters"] = json::array();
    for (const Parameter &parameter : capabilities.parameters) {
        caps["parameters"].push_back({{"name", parameter.name}, {"default", parameter.defaultValue}});
    }
    caps["controls"] = json::array();
    for (const Control &control : capabilities.controls) {
        json choices = json::array();
        for (const Choice &choice : control.choices) choices.push_back({{"key", choice.key}, {"text", choice.text}});
        caps["controls"].push_back({{"id", control.id},
                                    {"label", control.label ? json(*control.label) : json(nullptr)},
                                    {"type", control.type},
                                    {"x", control.x},
                                    {"y", control.y},
                                    {"choices", std::move(choices)}});
    }
    return dumped({{"models", driver.models}, {"icon", base64(driver.icon)}, {"capabilities", std::move(caps)}});
}

std::string devicesJson(const std::vector<devices::DeviceState> &states) {
    json list = json::array();
    for (const devices::DeviceState &state : states) {
        json parameters = json::array();
        for (const auto &parameter : state.parameters) {
            parameters.push_back({{"name", pddll::host::escaped(parameter.name)}, {"value", pddll::host::escaped(parameter.value)}});
        }
        json presets = json::array();
        for (const auto &preset : state.presets) presets.push_back({{"number", preset.number}, {"name", preset.name}});
        list.push_back({{"id", state.id},
                        {"uri", pddll::host::escaped(state.uri)},
                        {"link", devices::linkStateName(state.link)},
                        {"driver", devices::driverStateName(state.driver)},
                        {"fault", state.fault.empty() ? json() : json(pddll::host::escaped(state.fault))},
                        {"model", state.model},
                        {"moves", pddll::host::moveModeName(state.moves)},
                        {"parameters", std::move(parameters)},
                        {"presets", std::move(presets)}});
    }
    return dumped(list);
}

std::string eventJson(const devices::DeviceEvent &event) {
    using Kind = devices::DeviceEvent::Kind;
    json object = {{"type", devices::eventKindName(event.kind)}, {"device", event.device}};
    if (event.command != 0) object["command"] = event.command;
    const auto bytes = [&] {
        object["hex"] = pddll::host::hexPairs(event.bytes);
        object["text"] = pddll::host::printable(event.bytes);
    };
    switch (event.kind) {
        case Kind::call:
            object["call"] = pddll::host::escaped(event.call);
            object["result"] = event.result;
            break;
        case Kind::callback:
            object["kind"] = event.callbackKind;
            if (event.callbackKind == "setParameter") {
                object["name"] = pddll::host::escaped(event.name);
                object["value"] = pddll::host::escaped(event.value);
            } else {
                object["count"] = event.bytes.size();
                bytes();
                if (event.logOnly) {
                    object["logOnly"] = true;
                } else {
                    object["delivered"] = event.delivered;
                }
                if (!event.message.empty()) object["message"] = pddll::host::escaped(event.message);
            }
            break;
        case Kind::received: bytes(); break;
        case Kind::link:
            object["state"] = event.state;
            object["message"] = pddll::host::escaped(event.message);
            break;
        case Kind::parameter:
        case Kind::restored:
            object["name"] = pddll::host::escaped(event.name);
            object["value"] = pddll::host::escaped(event.value);
            if (!event.message.empty()) object["message"] = event.message;
            break;
        case Kind::outcome: object.update(outcomeObject(event.outcome)); object["type"] = "outcome"; break;
        case Kind::fault:
        case Kind::reopened:
        case Kind::notice: object["message"] = pddll::host::escaped(event.message); break;
    }
    return dumped(object);
}

std::string outcomeJson(const devices::Outcome &outcome) { return dumped(outcomeObject(outcome)); }

}  // namespace pddll::host::console
