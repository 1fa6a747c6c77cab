// XML namespaces the endpoint speaks, and reading names by namespace with
// pugixml (which keeps prefixes as written and resolves none).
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
inline constexpr const char *kSecurity =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
inline constexpr const char *kSecurityUtility =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
inline constexpr const char *kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
}  // namespace ns

// The name without its prefix: "tptz:Stop" -> "Stop".
std::string_view localName(pugi::xml_node node);
std::string_view localName(pugi::xml_attribute attribute);
// The namespace URI the element's prefix (or default namespace) is bound to
// where it stands; empty when unbound.
std::string namespaceOf(pugi::xml_node element);
bool isElement(pugi::xml_node node, std::string_view namespaceUri, std::string_view local);
// The first child element of that name, or an empty node.
pugi::xml_node childElement(pugi::xml_node parent, std::string_view namespaceUri, std::string_view local);
// An unqualified attribute (ONVIF's x, y and space are), or an empty one.
pugi::xml_attribute plainAttribute(pugi::xml_node element, std::string_view local);
// The element's text with surrounding white space removed.
std::string trimmedText(pugi::xml_node element);

}  // namespace pddll::host::onvif
