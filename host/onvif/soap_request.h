// Reading a SOAP 1.2 request: the envelope checked, the one operation of its
// body and its namespace, and the WS-Security UsernameToken of its header.
// Anything else comes back as the fault to answer with.
#pragma once

#include "onvif/soap_envelope.h"

#include <pugixml.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace pddll::host::onvif {

struct UsernameToken {
    std::string username;
    std::string password;      // as sent: the digest, in Base64
    std::string passwordType;  // the Type attribute's URI
    std::string nonce;         // as sent, in Base64
    std::string created;       // as sent, an xs:dateTime
};

struct SoapRequest {
    std::shared_ptr<pugi::xml_document> document;  // owns what `operation` points into
    pugi::xml_node operation;                      // the body's one element: its arguments below it
    std::string serviceNamespace;                  // the operation's namespace URI
    std::string name;                              // its local name: "ContinuousMove"
    std::optional<UsernameToken> usernameToken;
};

struct RequestRead {
    std::optional<SoapRequest> request;  // or, when there is none,
    SoapFault fault;                     // why not
    bool soap11Envelope = false;         // refused as a SOAP 1.1 envelope: its fault is written in SOAP 1.1
};

inline constexpr size_t kDefaultMaxBodyBytes = 64 * 1024;

// Never throws. Refuses a body over maxBodyBytes before parsing it.
RequestRead readSoapRequest(std::string_view body, size_t maxBodyBytes = kDefaultMaxBodyBytes);

}  // namespace pddll::host::onvif
