// Namespace resolution over pugixml's prefixed names, once per document.
#include "onvif/xml_names.h"

#include <cstring>
#include <unordered_map>
#include <vector>

namespace pddll::host::onvif {

namespace {

constexpr std::string_view kDeclaration = "xmlns";

// "{uri}local" -> {uri, local}; a name in no namespace -> {"", name}.
struct SplitName {
    std::string_view uri, local;
};

SplitName split(std::string_view name) {
    if (!name.empty() && name.front() == '{') {
        const size_t close = name.rfind('}');
        if (close != std::string_view::npos) return {name.substr(1, close - 1), name.substr(close + 1)};
    }
    const size_t colon = name.find(':');
    return {{}, colon == std::string_view::npos ? name : name.substr(colon + 1)};
}

// The declarations in scope: each prefix ("" for the default namespace) with
// the URIs bound to it, innermost last.
class Scope {
public:
    Scope() { bindings_["xml"].push_back(ns::kXml); }

    // Takes the element's declarations; returns how many it pushed.
    size_t enter(pugi::xml_node element) {
        size_t pushed = 0;
        for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
            const std::string_view name = attribute.name();
            if (name.compare(0, kDeclaration.size(), kDeclaration) != 0) continue;
            std::string_view prefix;
            if (name.size() == kDeclaration.size()) {
                prefix = {};
            } else if (name[kDeclaration.size()] == ':') {
                prefix = name.substr(kDeclaration.size() + 1);
            } else {
                continue;  // "xmlnsfoo": an ordinary attribute
            }
            // The declaration's own name holds the prefix: it is never renamed.
            bindings_[prefix].push_back(attribute.value());
            pushedPrefixes_.push_back(prefix);
            ++pushed;
        }
        return pushed;
    }

    void leave(size_t pushed) {
        for (; pushed > 0; --pushed) {
            bindings_[pushedPrefixes_.back()].pop_back();
            pushedPrefixes_.pop_back();
        }
    }

    // The URI the prefix is bound to here: empty when unbound (or undeclared with "").
    std::string_view uriOf(std::string_view prefix) const {
        const auto found = bindings_.find(prefix);
        if (found == bindings_.end() || found->second.empty()) return {};
        return found->second.back();
    }

private:
    std::unordered_map<std::string_view, std::vector<std::string_view>> bindings_;
    std::vector<std::string_view> pushedPrefixes_;
};

// "{uri}local", or "local" in no namespace, in `name` (one buffer for every rename).
const char *clark(std::string &name, std::string_view uri, std::string_view local) {
    name.clear();
    if (!uri.empty()) name.append("{").append(uri).append("}");
    name.append(local);
    return name.c_str();
}

void rename(pugi::xml_node element, const Scope &scope, std::string &buffer) {
    const std::string_view name = element.name();
    const size_t colon = name.find(':');
    const std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    const std::string_view local = colon == std::string_view::npos ? name : name.substr(colon + 1);
    element.set_name(clark(buffer, scope.uriOf(prefix), local));
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        const std::string_view attributeName = attribute.name();
        const size_t attributeColon = attributeName.find(':');
        // Unprefixed attributes are in no namespace; declarations stay as written.
        if (attributeColon == std::string_view::npos) continue;
        const std::string_view attributePrefix = attributeName.substr(0, attributeColon);
        if (attributePrefix == kDeclaration) continue;
        attribute.set_name(clark(buffer, scope.uriOf(attributePrefix), attributeName.substr(attributeColon + 1)));
    }
}

}  // namespace

void resolveNamespaces(pugi::xml_document &document) {
    Scope scope;
    std::string buffer;
    std::vector<size_t> pushed;  // by depth: the declarations each open element pushed
    pugi::xml_node at = document.document_element();
    if (!at) return;
    while (at) {
        pushed.push_back(scope.enter(at));
        rename(at, scope, buffer);
        // Down to the first child element, else on to the next sibling element,
        // else up, leaving each element on the way.
        pugi::xml_node next = at.first_child();
        while (next && next.type() != pugi::node_element) next = next.next_sibling();
        if (next) {
            at = next;
            continue;
        }
        while (at) {
            scope.leave(pushed.back());
            pushed.pop_back();
            if (pushed.empty()) return;  // the document element is done
            pugi::xml_node sibling = at.next_sibling();
            while (sibling && sibling.type() != pugi::node_element) sibling = sibling.next_sibling();
            if (sibling) {
                at = sibling;
                break;
            }
            at = at.parent();
        }
    }
}

std::string_view localName(pugi::xml_node node) { return split(node.name()).local; }
std::string_view localName(pugi::xml_attribute attribute) { return split(attribute.name()).local; }
std::string_view namespaceOf(pugi::xml_node element) { return split(element.name()).uri; }
std::string_view namespaceOf(pugi::xml_attribute attribute) { return split(attribute.name()).uri; }

bool isElement(pugi::xml_node node, std::string_view namespaceUri, std::string_view local) {
    if (node.type() != pugi::node_element) return false;
    const SplitName name = split(node.name());
    return name.local == local && name.uri == namespaceUri;
}

pugi::xml_node childElement(pugi::xml_node parent, std::string_view namespaceUri, std::string_view local) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (isElement(child, namespaceUri, local)) return child;
    }
    return {};
}

pugi::xml_attribute plainAttribute(pugi::xml_node element, std::string_view local) {
    for (pugi::xml_attribute attribute = element.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        const char *name = attribute.name();
        if (name[0] != '{' && std::strchr(name, ':') == nullptr && local == name) return attribute;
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
