// Namespace resolution over pugixml's prefixed names.
#include "onvif/xml_names.h"

#include <cstring>

namespace pddll::host::onvif {

namespace {

std::string_view prefixOf(std::string_view qualified) {
    const size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? std::string_view() : qualified.substr(0, colon);
}

std::string_view afterColon(std::string_view qualified) {
    const size_t colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

}  // namespace

std::string_view localName(pugi::xml_node node) { return afterColon(node.name()); }
std::string_view localName(pugi::xml_attribute attribute) { return afterColon(attribute.name()); }

std::string namespaceOf(pugi::xml_node element) {
    const std::string_view prefix = prefixOf(element.name());
    const std::string wanted = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    // Iterative: the depth of a document is the sender's choice.
    for (pugi::xml_node at = element; at && at.type() == pugi::node_element; at = at.parent()) {
        const pugi::xml_attribute declaration = at.attribute(wanted.c_str());
        if (declaration) return declaration.value();
    }
    return {};
}

bool isElement(pugi::xml_node node, std::string_view namespaceUri, std::string_view local) {
    return node.type() == pugi::node_element && localName(node) == local && namespaceOf(node) == namespaceUri;
}

pugi::xml_node childElement(pugi::xml_node parent, std::string_view namespaceUri, std::string_view local) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (isElement(child, namespaceUri, local)) return child;
    }
    return {};
}

pugi::xml_attribute plainAttribute(pugi::xml_node element, std::string_view local) {
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (std::strchr(attribute.name(), ':') == nullptr && local == attribute.name()) return attribute;
    }
    return {};
}

std::string trimmedText(pugi::xml_node element) {
    std::string_view text = element.text().get();
    const char *blanks = " \t\r\n";
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    text = text.substr(first, text.find_last_not_of(blanks) - first + 1);
    return std::string(text);
}

}  // namespace pddll::host::onvif
