// SOAP 1.2 envelopes and faults (and SOAP 1.1's one fault), written with pugixml.
#include "onvif/soap_envelope.h"

#include "onvif/xml_names.h"

#include <sstream>

namespace pddll::host::onvif {

unsigned SoapFault::httpStatus() const { return code == sender ? 400 : 500; }

namespace faults {
SoapFault notWellFormed(std::string reason) { return {SoapFault::sender, {"WellFormed"}, std::move(reason)}; }
SoapFault notAuthorized(std::string reason) { return {SoapFault::sender, {"NotAuthorized"}, std::move(reason)}; }
SoapFault invalidArgs(std::string reason) { return {SoapFault::sender, {"InvalidArgs"}, std::move(reason)}; }
SoapFault invalidArgVal(std::string subcode, std::string reason) {
    return {SoapFault::sender, {"InvalidArgVal", std::move(subcode)}, std::move(reason)};
}
SoapFault actionNotSupported(std::string reason) {
    return {SoapFault::receiver, {"ActionNotSupported"}, std::move(reason)};
}
SoapFault refusedAction(std::string subcode, std::string reason) {
    return {SoapFault::receiver, {"Action", std::move(subcode)}, std::move(reason)};
}
}  // namespace faults

namespace {

pugi::xml_node declareEnvelope(pugi::xml_document &document) {
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node envelope = document.append_child("env:Envelope");
    envelope.append_attribute("xmlns:env") = ns::kSoapEnvelope;
    envelope.append_attribute("xmlns:ter") = ns::kError;
    envelope.append_attribute("xmlns:tt") = ns::kSchema;
    envelope.append_attribute("xmlns:tds") = ns::kDevice;
    envelope.append_attribute("xmlns:trt") = ns::kMedia;
    envelope.append_attribute("xmlns:tptz") = ns::kPtz;
    return envelope.append_child("env:Body");
}

std::string serialized(const pugi::xml_document &document) {
    std::ostringstream out;
    document.save(out, "", pugi::format_raw, pugi::encoding_utf8);
    return out.str();
}

const char *codeName(SoapFault::Code code) {
    switch (code) {
    case SoapFault::sender: return "env:Sender";
    case SoapFault::receiver: return "env:Receiver";
    case SoapFault::versionMismatch: return "env:VersionMismatch";
    case SoapFault::mustUnderstand: return "env:MustUnderstand";
    }
    return "env:Receiver";
}

}  // namespace

ResponseEnvelope::ResponseEnvelope() : body_(declareEnvelope(document_)) {}

std::string ResponseEnvelope::text() const { return serialized(document_); }

std::string faultEnvelope(const SoapFault &fault) {
    pugi::xml_document document;
    pugi::xml_node body = declareEnvelope(document);
    pugi::xml_node faultNode = body.append_child("env:Fault");
    pugi::xml_node level = faultNode.append_child("env:Code");
    level.append_child("env:Value").text() = codeName(fault.code);
    for (const std::string &subcode : fault.subcodes) {
        level = level.append_child("env:Subcode");
        level.append_child("env:Value").text() = ("ter:" + subcode).c_str();
    }
    pugi::xml_node text = faultNode.append_child("env:Reason").append_child("env:Text");
    text.append_attribute("xml:lang") = "en";
    text.text() = fault.reason.c_str();
    return serialized(document);
}

std::string soap11VersionMismatch(const std::string &reason) {
    pugi::xml_document document;
    pugi::xml_node declaration = document.append_child(pugi::node_declaration);
    declaration.append_attribute("version") = "1.0";
    declaration.append_attribute("encoding") = "UTF-8";
    pugi::xml_node envelope = document.append_child("s11:Envelope");
    envelope.append_attribute("xmlns:s11") = ns::kSoap11Envelope;
    pugi::xml_node upgrade = envelope.append_child("s11:Header").append_child("env:Upgrade");
    upgrade.append_attribute("xmlns:env") = ns::kSoapEnvelope;
    pugi::xml_node supported = upgrade.append_child("env:SupportedEnvelope");
    supported.append_attribute("qname") = "env:Envelope";
    pugi::xml_node fault = envelope.append_child("s11:Body").append_child("s11:Fault");
    fault.append_child("faultcode").text() = "s11:VersionMismatch";
    fault.append_child("faultstring").text() = reason.c_str();
    return serialized(document);
}

}  // namespace pddll::host::onvif
