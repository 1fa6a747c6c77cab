// A driver's capabilities document, read and checked for consistency. Works
// for any driver of the interface: nothing here knows our driver's values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host {

struct PresetRange {
    int32_t first;
    int32_t last;
};

struct AuxFunction {
    std::string name;
    int32_t index;
};

struct Parameter {
    std::string name;
    std::string defaultValue;
};

struct Choice {
    std::string key;
    std::string text;
};

struct Control {
    std::string id;
    std::optional<std::string> label;
    std::string type;  // button, textbox or combobox
    int32_t x = 0, y = 0;
    std::vector<Choice> choices;  // a combobox's valuemap
};

struct Capabilities {
    std::optional<PresetRange> presets;
    std::vector<AuxFunction> aux;
    std::vector<Parameter> parameters;
    std::vector<Control> controls;
    // What makes the document unusable or inconsistent; empty when sound.
    std::vector<std::string> problems;
    // What a host's simple markup reader may trip over, though it parses.
    std::vector<std::string> warnings;
};

// Reads the document, in time linear in its length. Never throws: what is
// wrong lands in `problems`.
Capabilities readCapabilities(std::string_view document);

// A whole decimal 32-bit integer, or nothing.
std::optional<int32_t> parseInt32(const std::string &text);

}  // namespace pddll::host
