#include "descriptors/capabilities.h"

#include <pugixml.hpp>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <set>

namespace pddll::host {

std::optional<int32_t> parseInt32(const std::string &text) {
    int32_t value = 0;
    const char *end = text.data() + text.size();
    const auto [ptr, error] = std::from_chars(text.data(), end, value);
    if (text.empty() || error != std::errc() || ptr != end) return std::nullopt;
    return value;
}

namespace {

// "a<sep>b" with both sides whole numbers.
std::optional<std::pair<int32_t, int32_t>> numberPair(const std::string &text, char separator) {
    // Search from 1 so that a leading minus sign is not taken for a hyphen.
    const size_t at = text.find(separator, 1);
    if (at == std::string::npos) return std::nullopt;
    const auto a = parseInt32(text.substr(0, at));
    const auto b = parseInt32(text.substr(at + 1));
    if (!a || !b) return std::nullopt;
    return std::make_pair(*a, *b);
}

class Reader {
public:
    explicit Reader(Capabilities &caps) : caps_(caps) {}

    void element(const pugi::xml_node &node) {
        const std::string name = node.name();
        if (name == "presetRange") presetRange(node);
        else if (name == "aux") aux(node);
        else if (name == "parameter") parameter(node);
        else if (name == "element") control(node);
        else warn("unknown element <" + name + ">");
    }

private:
    void problem(std::string text) { caps_.problems.push_back(std::move(text)); }

    // Texts a host shows must be printable ASCII once character references
    // are decoded; true when `text` is.
    bool printableText(const std::string &where, const std::string &text) {
        for (unsigned char c : text) {
            if (c < 0x20 || c > 0x7E) {
                char byte[8];
                std::snprintf(byte, sizeof byte, "0x%02X", c);
                problem(where + " holds the byte " + byte + ", not printable ASCII");
                return false;
            }
        }
        return true;
    }
    void warn(std::string text) { caps_.warnings.push_back(std::move(text)); }

    void presetRange(const pugi::xml_node &node) {
        if (caps_.presets) return problem("more than one <presetRange>");
        const auto range = numberPair(node.child_value(), '-');
        if (!range) return problem(std::string("<presetRange> '") + node.child_value() + "' is not FIRST-LAST");
        if (range->first > range->second) return problem("<presetRange> runs backwards");
        caps_.presets = PresetRange{range->first, range->second};
    }

    void aux(const pugi::xml_node &node) {
        const std::string name = node.attribute("name").value();
        const auto index = parseInt32(node.attribute("index").value());
        if (name.empty()) return problem("<aux> without a name");
        if (!printableText("an <aux> name", name)) return;
        if (!index) return problem("<aux name='" + name + "'> has no numeric index");
        if (!auxIndexes_.insert(*index).second) problem("aux index " + std::to_string(*index) + " appears twice");
        caps_.aux.push_back({name, *index});
    }

    void parameter(const pugi::xml_node &node) {
        const std::string name = node.attribute("name").value();
        if (name.empty()) return problem("<parameter> without a name");
        if (!printableText("a <parameter> name", name)) return;
        const std::string value = node.child_value();
        if (!printableText("<parameter name='" + name + "'>", value)) return;
        caps_.parameters.push_back({name, value});
    }

    void control(const pugi::xml_node &node) {
        Control control;
        control.id = node.attribute("id").value();
        if (!parseInt32(control.id)) return problem("<element> id '" + control.id + "' is not a number");
        const std::string where = "<element id='" + control.id + "'>";
        if (const auto label = node.attribute("label")) {
            control.label = label.value();
            if (!printableText(where + " label", *control.label)) return;
        }
        control.type = node.attribute("type").value();
        if (control.type != "button" && control.type != "textbox" && control.type != "combobox") {
            return problem(where + " has unknown type '" + control.type + "'");
        }
        const auto pos = numberPair(node.attribute("pos").value(), ',');
        if (!pos) return problem(where + " pos is not X,Y");
        control.x = pos->first;
        control.y = pos->second;
        const std::string valuemap = node.attribute("valuemap").value();
        if (!printableText(where + " valuemap", valuemap)) return;
        if (control.type == "combobox") {
            if (valuemap.empty()) return problem(where + " is a combobox without a valuemap");
            for (size_t start = 0; start <= valuemap.size();) {
                size_t bar = valuemap.find('|', start);
                if (bar == std::string::npos) bar = valuemap.size();
                const std::string pair = valuemap.substr(start, bar - start);
                const size_t colon = pair.find(':');
                if (colon == std::string::npos || colon == 0) {
                    return problem(where + " valuemap entry '" + pair + "' is not KEY:TEXT");
                }
                control.choices.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
                start = bar + 1;
            }
        } else if (!valuemap.empty()) {
            warn(where + " has a valuemap but is not a combobox");
        }
        if (!controlIds_.insert(control.id).second) problem(where + " appears twice");
        caps_.controls.push_back(std::move(control));
    }

    Capabilities &caps_;
    std::set<int32_t> auxIndexes_;      // duplicates found in O(log n) each,
    std::set<std::string> controlIds_;  // so no document takes quadratic time
};

}  // namespace

Capabilities readCapabilities(std::string_view document) {
    Capabilities caps;
    pugi::xml_document xml;
    const pugi::xml_parse_result parsed = xml.load_buffer(document.data(), document.size());
    if (!parsed) {
        caps.problems.push_back(std::string("not well-formed markup: ") + parsed.description() +
                                " at offset " + std::to_string(parsed.offset));
        return caps;
    }
    const pugi::xml_node root = xml.document_element();
    if (std::strcmp(root.name(), "caps") != 0) {
        caps.problems.push_back(std::string("the root element is <") + root.name() + ">, not <caps>");
        return caps;
    }
    Reader reader(caps);
    for (const pugi::xml_node &node : root.children()) {
        if (node.type() == pugi::node_element) reader.element(node);
        else caps.problems.push_back("text between the elements of <caps>");
    }
    if (!caps.presets) caps.problems.push_back("no <presetRange>");

    // Hosts often read the document with small hand-written readers.
    if (document.find('"') != std::string_view::npos) caps.warnings.push_back("double-quoted attribute values");
    if (document.find("/>") != std::string_view::npos) caps.warnings.push_back("an element in the empty-element form");
    return caps;
}

}  // namespace pddll::host
