// The core's state, events and outcomes as the page's and the API's JSON.
#include "console/web/device_json.h"

#include "text/bytes_text.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cstring>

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

// {"pan","tilt","zoom"}, or null when the host does not know.
json axesJson(const std::optional<devices::PtzAxes> &axes) {
    if (!axes) return json();
    return {{"pan", axes->pan}, {"tilt", axes->tilt}, {"zoom", axes->zoom}};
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
        case devices::Outcome::Kind::driverFailed:
            object["error"] = pddll::host::escaped(outcome.reason);
            object["sent"] = sentJson(outcome.sent);
            break;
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

std::string devicesJson(const std::vector<devices::DeviceState> &states, const DeviceExtrasById &extras) {
    json list = json::array();
    const auto now = std::chrono::steady_clock::now();
    for (const devices::DeviceState &state : states) {
        json parameters = json::array();
        for (const auto &parameter : state.parameters) {
            parameters.push_back({{"name", pddll::host::escaped(parameter.name)}, {"value", pddll::host::escaped(parameter.value)}});
        }
        json presets = json::array();
        for (const auto &preset : state.presets) {
            presets.push_back({{"number", preset.number}, {"name", preset.name}, {"position", axesJson(preset.position)}});
        }
        json lease;  // the seconds left, to the millisecond
        if (state.leaseEnds) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*state.leaseEnds - now).count();
            lease = static_cast<double>(std::max<long long>(left, 0)) / 1000.0;
        }
        const auto extra = extras.find(state.id);
        const bool hasExtras = extra != extras.end();
        list.push_back({{"id", state.id},
                        {"uri", pddll::host::escaped(state.uri)},
                        {"name", state.name.empty() ? json() : json(pddll::host::escaped(state.name))},
                        {"link", devices::linkStateName(state.link)},
                        {"driver", devices::driverStateName(state.driver)},
                        {"fault", state.fault.empty() ? json() : json(pddll::host::escaped(state.fault))},
                        {"model", state.model},
                        {"moves", pddll::host::moveModeName(state.moves)},
                        {"parameters", std::move(parameters)},
                        {"presets", std::move(presets)},
                        {"position", axesJson(state.position)},
                        {"speed", axesJson(state.speed)},
                        {"lease", std::move(lease)},
                        {"home", hasExtras && extra->second.homePreset ? json(*extra->second.homePreset) : json()},
                        {"snapshot", hasExtras && !extra->second.snapshotUri.empty()
                                         ? json(pddll::host::escaped(extra->second.snapshotUri)) : json()}});
    }
    return dumped(list);
}

int64_t eventTimeNow() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string eventJsonByTree(const devices::DeviceEvent &event, int64_t timeMs) {
    using Kind = devices::DeviceEvent::Kind;
    json object = {{"type", devices::eventKindName(event.kind)}, {"device", event.device}};
    if (event.command != 0) object["command"] = event.command;
    if (timeMs != 0) object["time"] = timeMs;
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
        case Kind::keptState:
            object["state"] = event.state;
            object["message"] = pddll::host::escaped(event.message);
            break;
    }
    return dumped(object);
}

namespace {

// An event's JSON written straight into one string, the same text as the
// tree (eventJsonByTree) gives: the members sorted by name, as the tree keeps
// them, and each text escaped as its dump does. Only for ASCII texts: one
// byte above 127 anywhere and the tree writes the event (it checks the UTF-8).
class FlatEvent {
public:
    bool text(const char *name, std::string_view value) {
        for (const char c : value) {
            if (static_cast<unsigned char>(c) > 0x7F) return ascii_ = false;
        }
        std::string &out = begin(name);
        out += '"';
        for (const char c : value) {
            switch (c) {
                case '"': out += "\\\""; break;
                case '\\': out += "\\\\"; break;
                case '\b': out += "\\b"; break;
                case '\f': out += "\\f"; break;
                case '\n': out += "\\n"; break;
                case '\r': out += "\\r"; break;
                case '\t': out += "\\t"; break;
                default:
                    if (static_cast<unsigned char>(c) < 0x20) {
                        static const char hex[] = "0123456789abcdef";
                        out += "\\u00";
                        out += hex[(c >> 4) & 0xF];
                        out += hex[c & 0xF];
                    } else {
                        out += c;
                    }
            }
        }
        out += '"';
        return end();
    }
    template <typename Number>
    void number(const char *name, Number value) {
        std::string &out = begin(name);
        char digits[24];
        out.append(digits, std::to_chars(digits, digits + sizeof digits, value).ptr);
        end();
    }
    void boolean(const char *name, bool value) {
        begin(name) += value ? "true" : "false";
        end();
    }
    // An array of objects, each written by `write` into a FlatEvent of its own.
    template <typename Items, typename Write>
    void objects(const char *name, const Items &items, Write write) {
        std::string array = "[";
        for (const auto &item : items) {
            FlatEvent element;
            write(element, item);
            if (!element.ascii_) return void(ascii_ = false);
            if (array.size() > 1) array += ',';
            array += element.finished();
        }
        array += ']';
        begin(name) += array;
        end();
    }

    bool ascii() const { return ascii_; }
    std::string finished() {
        std::sort(members_.begin(), members_.begin() + count_,
                  [](const Member &a, const Member &b) { return std::strcmp(a.name, b.name) < 0; });
        std::string out;
        out.reserve(values_.size() + count_ * 16 + 2);
        out += '{';
        for (size_t i = 0; i < count_; ++i) {
            if (i) out += ',';
            out += '"';
            out += members_[i].name;
            out += "\":";
            out.append(values_, members_[i].start, members_[i].size);
        }
        out += '}';
        return out;
    }

private:
    struct Member {
        const char *name;
        size_t start, size;
    };
    std::string &begin(const char *name) {
        members_[count_] = Member{name, values_.size(), 0};
        return values_;
    }
    bool end() {
        members_[count_].size = values_.size() - members_[count_].start;
        ++count_;
        return true;
    }

    std::array<Member, 16> members_{};  // an event has at most 12
    size_t count_ = 0;
    std::string values_;
    bool ascii_ = true;
};

// False when a text is not ASCII: the tree writes that event.
bool writeFlat(FlatEvent &object, const devices::DeviceEvent &event, int64_t timeMs) {
    using Kind = devices::DeviceEvent::Kind;
    object.text("type", event.kind == Kind::outcome ? "outcome" : devices::eventKindName(event.kind));
    object.text("device", event.device);
    if (event.command != 0) object.number("command", event.command);
    if (timeMs != 0) object.number("time", timeMs);
    const auto bytes = [&] {
        object.text("hex", pddll::host::hexPairs(event.bytes));
        object.text("text", pddll::host::printable(event.bytes));
    };
    switch (event.kind) {
        case Kind::call:
            object.text("call", pddll::host::escaped(event.call));
            object.number("result", event.result);
            break;
        case Kind::callback:
            object.text("kind", event.callbackKind);
            if (event.callbackKind == "setParameter") {
                object.text("name", pddll::host::escaped(event.name));
                object.text("value", pddll::host::escaped(event.value));
            } else {
                object.number("count", event.bytes.size());
                bytes();
                if (event.logOnly) {
                    object.boolean("logOnly", true);
                } else {
                    object.boolean("delivered", event.delivered);
                }
                if (!event.message.empty()) object.text("message", pddll::host::escaped(event.message));
            }
            break;
        case Kind::received: bytes(); break;
        case Kind::link:
            object.text("state", event.state);
            object.text("message", pddll::host::escaped(event.message));
            break;
        case Kind::parameter:
        case Kind::restored:
            object.text("name", pddll::host::escaped(event.name));
            object.text("value", pddll::host::escaped(event.value));
            if (!event.message.empty()) object.text("message", event.message);
            break;
        case Kind::outcome: {
            const devices::Outcome &outcome = event.outcome;
            object.number("id", outcome.id);
            object.text("outcome", devices::outcomeKindName(outcome.kind));
            const auto sentList = [&] {
                object.objects("sent", outcome.sent, [](FlatEvent &item, const devices::SentBytes &sent) {
                    item.text("hex", pddll::host::hexPairs(sent.bytes));
                    item.text("text", pddll::host::printable(sent.bytes));
                    item.boolean("delivered", sent.delivered);
                    if (!sent.fault.empty()) item.text("message", pddll::host::escaped(sent.fault));
                });
            };
            switch (outcome.kind) {
                case devices::Outcome::Kind::called:
                    object.number("result", outcome.result);
                    object.boolean("delivered", outcome.delivered);
                    sentList();
                    break;
                case devices::Outcome::Kind::refused:
                    object.text("refusal", devices::refusalName(outcome.refusal));
                    if (outcome.refusal == devices::Refusal::driverRefused) object.number("result", outcome.result);
                    object.text("error", pddll::host::escaped(outcome.reason));
                    break;
                case devices::Outcome::Kind::replaced: object.number("by", outcome.replacedBy); break;
                case devices::Outcome::Kind::timedOut: object.text("error", pddll::host::escaped(outcome.reason)); break;
                case devices::Outcome::Kind::driverFailed:
                    object.text("error", pddll::host::escaped(outcome.reason));
                    sentList();
                    break;
            }
            break;
        }
        case Kind::fault:
        case Kind::reopened:
        case Kind::notice: object.text("message", pddll::host::escaped(event.message)); break;
        case Kind::keptState:
            object.text("state", event.state);
            object.text("message", pddll::host::escaped(event.message));
            break;
    }
    return object.ascii();
}

}  // namespace

std::string eventJson(const devices::DeviceEvent &event, int64_t timeMs) {
    FlatEvent object;
    if (writeFlat(object, event, timeMs)) return object.finished();
    return eventJsonByTree(event, timeMs);
}

std::string outcomeJson(const devices::Outcome &outcome) { return dumped(outcomeObject(outcome)); }

std::string keptStateJson(const devices::KeptStateStatus &status) {
    const bool keeping = !status.file.empty();
    return dumped({{"file", keeping ? json(pddll::host::escaped(status.file)) : json(nullptr)},
                   {"kept", status.kept},
                   {"error", status.kept ? json(nullptr) : json(pddll::host::escaped(status.fault))}});
}

}  // namespace pddll::host::console
