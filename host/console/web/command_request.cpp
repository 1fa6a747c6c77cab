// Reading a command the page posts into an Operation, strictly.
#include "console/web/command_request.h"

#include "devices/bounds.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>

namespace pddll::host::console {

namespace {

using nlohmann::json;

struct Refusal {
    std::string message;
};

// Every member of `body` must be one of `allowed` ("kind" included).
void onlyFields(const json &body, std::initializer_list<const char *> allowed) {
    for (const auto &item : body.items()) {
        bool known = false;
        for (const char *name : allowed) known = known || item.key() == name;
        if (!known) throw Refusal{"unexpected field '" + item.key() + "'"};
    }
}

int32_t integerField(const json &body, const char *name) {
    const auto it = body.find(name);
    if (it == body.end()) throw Refusal{std::string("missing field '") + name + "'"};
    const std::string bad = std::string("'") + name + "' must be an integer from -2147483648 to 2147483647";
    if (it->is_number_unsigned()) {
        const auto value = it->get<uint64_t>();
        if (value > uint64_t(std::numeric_limits<int32_t>::max())) throw Refusal{bad};
        return int32_t(value);
    }
    if (!it->is_number_integer()) throw Refusal{bad};
    const auto value = it->get<int64_t>();
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max()) {
        throw Refusal{bad};
    }
    return int32_t(value);
}

// The driver takes zero-terminated texts: an embedded zero byte would cut
// the text short without anyone noticing.
std::string textField(const json &body, const char *name, bool mayBeEmpty) {
    const auto it = body.find(name);
    if (it == body.end()) throw Refusal{std::string("missing field '") + name + "'"};
    if (!it->is_string()) throw Refusal{std::string("'") + name + "' must be a string"};
    std::string text = it->get<std::string>();
    if (text.find('\0') != std::string::npos) throw Refusal{std::string("'") + name + "' contains a zero byte"};
    if (!mayBeEmpty && text.empty()) throw Refusal{std::string("'") + name + "' must not be empty"};
    return text;
}

Operation readOperation(json body) {
    const auto kindField = body.find("kind");
    if (kindField == body.end() || !kindField->is_string()) throw Refusal{"missing string field 'kind'"};
    const std::string kind = kindField->get<std::string>();

    if (kind == "goto") {
        onlyFields(body, {"kind", "preset"});
        return Operation::gotoPresetNumber(integerField(body, "preset"));
    }
    if (kind == "store") {
        onlyFields(body, {"kind", "preset", "name"});
        Operation store = Operation::storePresetNumber(integerField(body, "preset"));
        if (body.contains("name")) store.name = textField(body, "name", true);
        return store;
    }
    if (kind == "aux") {
        onlyFields(body, {"kind", "index"});
        return Operation::auxIndex(integerField(body, "index"));
    }
    if (kind == "move") {
        onlyFields(body, {"kind", "pan", "tilt", "zoom"});
        const int32_t pan = integerField(body, "pan");
        const int32_t tilt = integerField(body, "tilt");
        return Operation::movement(pan, tilt, integerField(body, "zoom"));
    }
    if (kind == "event" || kind == "control") {
        const char *nameField = kind == "event" ? "name" : "id";
        onlyFields(body, {"kind", nameField, "value"});
        std::string name = textField(body, nameField, false);
        return Operation::eventNamed(std::move(name), textField(body, "value", true));
    }
    throw Refusal{"unknown command kind (goto, store, aux, move, event, control)"};
}

CommandRequest read(json body) {
    if (!body.is_object()) throw Refusal{"the body must be a JSON object"};
    CommandRequest request;
    if (const auto wait = body.find("wait"); wait != body.end()) {
        if (!wait->is_boolean()) throw Refusal{"'wait' must be true or false"};
        request.wait = wait->get<bool>();
        body.erase("wait");
    }
    std::optional<double> lease;
    if (const auto given = body.find("lease"); given != body.end()) {
        const double longest = static_cast<double>(devices::kLongestMoveLease.count());
        const std::string bad = "'lease' must be a number of seconds from 0 to " + std::to_string(devices::kLongestMoveLease.count());
        if (!given->is_number()) throw Refusal{bad};
        lease = given->get<double>();
        if (!std::isfinite(*lease) || *lease < 0 || *lease > longest) throw Refusal{bad};
        body.erase("lease");
    }
    request.operation = readOperation(std::move(body));
    if (lease) {
        if (request.operation.kind != Operation::move) throw Refusal{"unexpected field 'lease' (only a move has one)"};
        // A lease shorter than a millisecond is one: zero alone means "until stopped".
        const auto milliseconds = static_cast<long long>(std::ceil(*lease * 1000));
        request.options.lease = std::chrono::milliseconds(milliseconds);
    }
    return request;
}

}  // namespace

std::variant<CommandRequest, RequestError> parseCommandRequest(std::string_view body) {
    json parsed = json::parse(body.begin(), body.end(), nullptr, false);
    if (parsed.is_discarded()) return RequestError{"the body is not valid JSON"};
    try {
        return read(std::move(parsed));
    } catch (const Refusal &refusal) {
        return RequestError{refusal.message};
    }
}

}  // namespace pddll::host::console
