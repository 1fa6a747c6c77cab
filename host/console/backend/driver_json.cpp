#include "console/backend/driver_json.h"

#include <nlohmann/json.hpp>

namespace pddll::host::console {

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

std::string driverJson(const std::vector<std::string> &models, std::string_view iconPng,
                       const Capabilities &capabilities) {
    using nlohmann::json;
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
    const json document = {{"models", models}, {"icon", base64(iconPng)}, {"capabilities", std::move(caps)}};
    // A driver's text need not be UTF-8: replace what is not, rather than throw.
    return document.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace pddll::host::console
