// Reading a capabilities document: pugixml for the markup, then each
// element checked as hosts use it. Every message names the element and the
// line it is on, and the whole reading stays linear in the document's length.
#include "descriptors/capabilities.h"

#include <pugixml.hpp>

#include <algorithm>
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

// Line numbers of byte offsets, from one pass over the document.
class Lines {
public:
    explicit Lines(std::string_view document) {
        for (size_t i = 0; i < document.size(); ++i) {
            if (document[i] == '\n') breaks_.push_back(i);
        }
    }
    size_t lineOf(ptrdiff_t offset) const {
        if (offset < 0) return 1;
        return static_cast<size_t>(std::lower_bound(breaks_.begin(), breaks_.end(), static_cast<size_t>(offset)) -
                                   breaks_.begin()) + 1;
    }
    std::string at(ptrdiff_t offset) const { return "line " + std::to_string(lineOf(offset)) + ": "; }

private:
    std::vector<size_t> breaks_;
};

// An element's name at `pos` (just after '<' or "</").
std::string_view tagName(std::string_view document, size_t pos) {
    size_t end = pos;
    while (end < document.size() && std::strchr(" \t\r\n/>", document[end]) == nullptr) ++end;
    return document.substr(pos, end - pos);
}

// What pugixml reports as "Start-end tags mismatch" said in the document's
// terms: which element is never closed, or which end tag closes the wrong
// one. One pass with a stack of open elements; empty if the tags pair up.
std::string unpairedTag(std::string_view document, const Lines &lines) {
    struct Open {
        std::string_view name;
        size_t offset;
    };
    std::vector<Open> open;
    for (size_t i = document.find('<'); i != std::string_view::npos; i = document.find('<', i + 1)) {
        if (document.compare(i, 4, "<!--") == 0) {
            i = document.find("-->", i + 4);
            if (i == std::string_view::npos) break;
            continue;
        }
        if (document.compare(i, 9, "<![CDATA[") == 0) {
            i = document.find("]]>", i + 9);
            if (i == std::string_view::npos) break;
            continue;
        }
        if (i + 1 < document.size() && (document[i + 1] == '?' || document[i + 1] == '!')) continue;
        if (i + 1 < document.size() && document[i + 1] == '/') {
            const std::string_view name = tagName(document, i + 2);
            if (open.empty()) return lines.at(static_cast<ptrdiff_t>(i)) + "</" + std::string(name) + "> closes no open element";
            if (open.back().name != name) {
                return lines.at(static_cast<ptrdiff_t>(i)) + "</" + std::string(name) + "> comes while <" +
                       std::string(open.back().name) + "> of line " +
                       std::to_string(lines.lineOf(static_cast<ptrdiff_t>(open.back().offset))) +
                       " is open: <" + std::string(open.back().name) + "> is never closed";
            }
            open.pop_back();
            continue;
        }
        // A start tag: find its end outside quoted values; "/>" opens nothing.
        size_t end = i + 1;
        char quote = 0;
        for (; end < document.size(); ++end) {
            const char c = document[end];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
            } else if (c == '>') {
                break;
            }
        }
        if (end >= document.size()) break;  // the tag itself is cut off: pugixml's words are the right ones
        if (document[end - 1] != '/') open.push_back({tagName(document, i + 1), i});
        i = end;
    }
    if (!open.empty()) {
        return lines.at(static_cast<ptrdiff_t>(open.back().offset)) + "<" + std::string(open.back().name) +
               "> is never closed";
    }
    return "";
}

// The document's form, which hosts rely on and their small markup readers
// need, and which markup parsers (and the schema) cannot see: every
// attribute value in single quotes, every element written as a start tag
// and an end tag. One pass over the tags; each breach is a problem naming
// the element and its line.
void checkForm(std::string_view document, const Lines &lines, std::vector<std::string> &problems) {
    for (size_t i = document.find('<'); i != std::string_view::npos; i = document.find('<', i + 1)) {
        if (document.compare(i, 4, "<!--") == 0) {
            i = document.find("-->", i + 4);
            if (i == std::string_view::npos) return;
            continue;
        }
        if (document.compare(i, 9, "<![CDATA[") == 0) {
            i = document.find("]]>", i + 9);
            if (i == std::string_view::npos) return;
            continue;
        }
        if (i + 1 >= document.size() || std::strchr("/?!", document[i + 1]) != nullptr) continue;
        const std::string name(tagName(document, i + 1));
        const std::string at = lines.at(static_cast<ptrdiff_t>(i));
        size_t end = i + 1;
        char quote = 0;
        std::string doubleQuoted;  // the first attribute whose value is in double quotes
        for (; end < document.size(); ++end) {
            const char c = document[end];
            if (quote != 0) {
                if (c == quote) quote = 0;
            } else if (c == '\'' || c == '"') {
                quote = c;
                if (c == '"' && doubleQuoted.empty()) {
                    size_t nameEnd = end;
                    while (nameEnd > i && std::strchr(" \t\r\n=", document[nameEnd - 1]) != nullptr) --nameEnd;
                    size_t nameStart = nameEnd;
                    while (nameStart > i && std::strchr(" \t\r\n", document[nameStart - 1]) == nullptr) --nameStart;
                    doubleQuoted = std::string(document.substr(nameStart, nameEnd - nameStart));
                }
            } else if (c == '>') {
                break;
            }
        }
        if (end >= document.size()) return;  // cut off: the markup's own message says so
        if (!doubleQuoted.empty()) {
            problems.push_back(at + "<" + name + "> writes " + doubleQuoted + "=\"...\" in double quotes: write " +
                               doubleQuoted + "='...' (hosts read single-quoted values)");
        }
        if (document[end - 1] == '/') {
            problems.push_back(at + "<" + name + "/> is in the empty-element form: write <" + name + " ...></" + name +
                               "> (hosts read a start tag and an end tag)");
        }
        i = end;
    }
}

class Reader {
public:
    Reader(Capabilities &caps, const Lines &lines) : caps_(caps), lines_(lines) {}

    void element(const pugi::xml_node &node) {
        at_ = lines_.at(node.offset_debug());
        const std::string name = node.name();
        if (name == "presetRange") presetRange(node);
        else if (name == "aux") aux(node);
        else if (name == "parameter") parameter(node);
        else if (name == "element") control(node);
        else problem("unknown element <" + name + "> (a document holds presetRange, aux, parameter and element)");
    }

    bool sawPresetRange() const { return presetRangeSeen_; }

private:
    void problem(std::string text) { caps_.problems.push_back(at_ + text); }

    // Text only, as hosts read it: an element inside it is refused.
    bool textOnly(const pugi::xml_node &node, const std::string &where) {
        for (const pugi::xml_node &child : node.children()) {
            if (child.type() == pugi::node_element) {
                problem(where + " holds the element <" + std::string(child.name()) + ">; it holds text only");
                return false;
            }
        }
        return true;
    }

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
    void warn(std::string text) { caps_.warnings.push_back(at_ + text); }

    void presetRange(const pugi::xml_node &node) {
        if (presetRangeSeen_) return problem("more than one <presetRange>");
        presetRangeSeen_ = true;
        if (!textOnly(node, "<presetRange>")) return;
        const std::string text = node.child_value();
        const auto range = numberPair(text, '-');
        if (!range) {
            return problem("<presetRange> '" + text + "' is not FIRST-LAST: the document has no preset range");
        }
        if (range->first > range->second) {
            return problem("<presetRange> '" + text + "' runs backwards: the document has no preset range");
        }
        caps_.presets = PresetRange{range->first, range->second};
    }

    void aux(const pugi::xml_node &node) {
        const std::string name = node.attribute("name").value();
        const auto index = parseInt32(node.attribute("index").value());
        if (name.empty()) return problem("<aux> without a name");
        if (!printableText("an <aux> name", name)) return;
        if (!index) return problem("<aux name='" + name + "'> has no whole-number index");
        if (!auxIndexes_.insert(*index).second) problem("aux index " + std::to_string(*index) + " appears twice");
        caps_.aux.push_back({name, *index});
    }

    void parameter(const pugi::xml_node &node) {
        const std::string name = node.attribute("name").value();
        if (name.empty()) return problem("<parameter> without a name");
        if (!printableText("a <parameter> name", name)) return;
        if (!textOnly(node, "<parameter name='" + name + "'>")) return;
        const std::string value = node.child_value();
        if (!printableText("<parameter name='" + name + "'>", value)) return;
        caps_.parameters.push_back({name, value});
    }

    void control(const pugi::xml_node &node) {
        Control control;
        control.id = node.attribute("id").value();
        if (!parseInt32(control.id)) return problem("<element> id '" + control.id + "' is not a whole number");
        const std::string where = "control " + control.id;
        if (const auto label = node.attribute("label")) {
            control.label = label.value();
            if (!printableText(where + ": label", *control.label)) return;
        }
        control.type = node.attribute("type").value();
        if (control.type != "button" && control.type != "textbox" && control.type != "combobox") {
            return problem(where + ": type '" + control.type + "' is not one of button, textbox, combobox");
        }
        const auto pos = numberPair(node.attribute("pos").value(), ',');
        if (!pos) return problem(where + ": pos '" + std::string(node.attribute("pos").value()) + "' is not X,Y");
        control.x = pos->first;
        control.y = pos->second;
        const std::string valuemap = node.attribute("valuemap").value();
        if (!printableText(where + ": valuemap", valuemap)) return;
        if (control.type == "combobox" && valuemap.empty()) return problem(where + ": a combobox without a valuemap");
        if (node.attribute("valuemap")) {
            for (size_t start = 0; start <= valuemap.size();) {
                size_t bar = valuemap.find('|', start);
                if (bar == std::string::npos) bar = valuemap.size();
                const std::string pair = valuemap.substr(start, bar - start);
                const size_t colon = pair.find(':');
                if (colon == std::string::npos || colon == 0) {
                    return problem(where + ": valuemap entry '" + pair + "' is not KEY:TEXT");
                }
                if (control.type == "combobox") control.choices.push_back({pair.substr(0, colon), pair.substr(colon + 1)});
                start = bar + 1;
            }
            if (control.type != "combobox") warn(where + " has a valuemap but is not a combobox");
        }
        if (!controlIds_.insert(control.id).second) problem(where + ": the id appears twice");
        caps_.controls.push_back(std::move(control));
    }

    Capabilities &caps_;
    const Lines &lines_;
    std::string at_;  // "line N: " of the element being read
    bool presetRangeSeen_ = false;
    std::set<int32_t> auxIndexes_;      // duplicates found in O(log n) each,
    std::set<std::string> controlIds_;  // so no document takes quadratic time
};

}  // namespace

Capabilities readCapabilities(std::string_view document) {
    Capabilities caps;
    pugi::xml_document xml;
    const pugi::xml_parse_result parsed = xml.load_buffer(document.data(), document.size());
    const Lines lines(document);
    if (!parsed) {
        std::string why;
        if (parsed.status == pugi::status_end_element_mismatch || parsed.status == pugi::status_bad_end_element) {
            why = unpairedTag(document, lines);
        }
        if (why.empty()) {
            why = lines.at(parsed.offset) + "not well-formed markup: " + parsed.description();
            if (parsed.status == pugi::status_no_document_element) why = "no element at all: the document is <caps>...</caps>";
        }
        caps.problems.push_back(why);
        return caps;
    }
    const pugi::xml_node root = xml.document_element();
    if (std::strcmp(root.name(), "caps") != 0) {
        caps.problems.push_back(lines.at(root.offset_debug()) + "the root element is <" + root.name() +
                                ">, not <caps>");
        return caps;
    }
    Reader reader(caps, lines);
    for (const pugi::xml_node &node : root.children()) {
        if (node.type() == pugi::node_element) {
            reader.element(node);
        } else {
            caps.problems.push_back(lines.at(node.offset_debug()) + "text between the elements of <caps>");
        }
    }
    if (!reader.sawPresetRange()) caps.problems.push_back("no <presetRange>: the document has no preset range");
    checkForm(document, lines, caps.problems);
    return caps;
}

}  // namespace pddll::host
