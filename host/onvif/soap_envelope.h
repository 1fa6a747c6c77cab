// What the endpoint answers: a SOAP 1.2 envelope with a response body, or a
// SOAP fault with ONVIF's subcodes (ter:...).
#pragma once

#include <pugixml.hpp>

#include <string>
#include <vector>

namespace pddll::host::onvif {

struct SoapFault {
    enum Code { sender, receiver, versionMismatch, mustUnderstand } code = sender;
    std::vector<std::string> subcodes;  // ONVIF's, outermost first, without "ter:": {"InvalidArgVal", "NoProfile"}
    std::string reason;

    // The HTTP status SOAP's HTTP binding gives it: 400 for the sender's
    // faults, 500 for the rest.
    unsigned httpStatus() const;
};

// The faults the endpoint gives, by what went wrong.
namespace faults {
SoapFault notWellFormed(std::string reason);                   // Sender / WellFormed
SoapFault notAuthorized(std::string reason);                   // Sender / NotAuthorized
SoapFault invalidArgs(std::string reason);                     // Sender / InvalidArgs
SoapFault invalidArgVal(std::string subcode, std::string reason);  // Sender / InvalidArgVal / subcode
SoapFault actionNotSupported(std::string reason);              // Receiver / ActionNotSupported
SoapFault refusedAction(std::string subcode, std::string reason);  // Receiver / Action / subcode
}  // namespace faults

// A response envelope, its namespaces declared on the envelope (env, tt, tds,
// trt, tptz); the caller appends to body().
class ResponseEnvelope {
public:
    ResponseEnvelope();
    pugi::xml_node body() { return body_; }
    std::string text() const;

private:
    pugi::xml_document document_;
    pugi::xml_node body_;
};

std::string faultEnvelope(const SoapFault &fault);
// What a SOAP 1.1 sender is answered: SOAP 1.1's VersionMismatch fault, with
// SOAP 1.2's Upgrade header naming the envelope understood here.
std::string soap11VersionMismatch(const std::string &reason);

}  // namespace pddll::host::onvif
