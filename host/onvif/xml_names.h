// XML namespaces the endpoint speaks, and reading names by namespace with
// pugixml (which keeps prefixes as written and resolves none): a request's
// names are resolved once, in one pass, so that each lookup after it costs
// only the name's length.
#pragma once

#include <pugixml.hpp>

#include <string>
#include <string_view>

namespace pddll::host::onvif {

namespace ns {
inline constexpr const char *kSoapEnvelope = "http://www.w3.org/2003/05/soap-envelope";
inline constexpr const char *kSoap11Envelope = "http://schemas.xmlsoap.org/soap/envelope/";
inline constexpr const char *kDevice = "http://www.onvif.org/ver10/device/wsdl";
inline constexpr const char *kMedia = "http://www.onvif.org/ver10/media/wsdl";
inline constexpr const char *kPtz = "http://www.onvif.org/ver20/ptz/wsdl";
inline constexpr const char *kSchema = "http://www.onvif.org/ver10/schema";
inline constexpr const char *kError = "http://www.onvif.org/ver10/error";
inline constexpr const char *kXml = "http://www.w3.org/XML/1998/namespace";
inline constexpr const char *kEvents = "http://www.onvif.org/ver10/events/wsdl";
inline constexpr const char *kNotification = "http://docs.oasis-open.org/wsn/b-2";  // WS-BaseNotification
inline constexpr const char *kTopicSet = "http://docs.oasis-open.org/wsn/t-1";      // WS-Topics
inline constexpr const char *kAddressing = "http://www.w3.org/2005/08/addressing";
inline constexpr const char *kTopics = "http://www.onvif.org/ver10/topics";  // tns1:
inline constexpr const char *kSecurity =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char *kSecurityUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char *kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
}  // namespace ns

// Renames every element, and every prefixed attribute other than a
// declaration, of the document to "{namespace}local" (or "local" when in no
// namespace: unprefixed, or its prefix unbound), in one walk of the tree with
// a stack of the declarations in scope. The readers below then need no walk
// up the tree. Iterative: the depth of a document is the sender's choice.
void resolveNamespaces(pugi::xml_document &document);

// The name without its prefix or namespace: "tptz:Stop", "{...}Stop" -> "Stop".
std::string_view localName(pugi::xml_node node);
std::string_view localName(pugi::xml_attribute attribute);
// The namespace URI of a resolved element; empty when in none.
std::string_view namespaceOf(pugi::xml_node element);
std::string_view namespaceOf(pugi::xml_attribute attribute);
bool isElement(pugi::xml_node node, std::string_view namespaceUri, std::string_view local);
// The first child element of that name, or an empty node.
pugi::xml_node childElement(pugi::xml_node parent, std::string_view namespaceUri, std::string_view local);
// An unqualified attribute (ONVIF's x, y and space are), or an empty one.
pugi::xml_attribute plainAttribute(pugi::xml_node element, std::string_view local);
// The element's text with surrounding white space removed.
std::string trimmedText(pugi::xml_node element);

}  // namespace pddll::host::onvif
