// The SOAP request reader: bounded, namespace-checked, with pugixml; its
// namespaces resolved in one pass, so that reading it is linear in its size.
#include "onvif/soap_request.h"

#include "onvif/xml_names.h"

namespace pddll::host::onvif {

namespace {

constexpr size_t kMaxTokenFieldBytes = 256;  // a user name, digest, nonce or time is far shorter

RequestRead refused(SoapFault fault) { return {std::nullopt, std::move(fault)}; }

pugi::xml_node firstElement(pugi::xml_node parent) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element) return child;
    }
    return {};
}

pugi::xml_node nextElement(pugi::xml_node node) {
    for (pugi::xml_node next = node.next_sibling(); next; next = next.next_sibling()) {
        if (next.type() == pugi::node_element) return next;
    }
    return {};
}

bool mustBeUnderstood(pugi::xml_node headerBlock) {
    for (pugi::xml_attribute attribute = headerBlock.first_attribute(); attribute; attribute = attribute.next_attribute()) {
        if (localName(attribute) != "mustUnderstand" || namespaceOf(attribute) != ns::kSoapEnvelope) continue;
        const std::string_view value = attribute.value();
        return value == "true" || value == "1";
    }
    return false;
}

// Reads the UsernameToken of a Security header; a fault when it is there but unreadable.
std::optional<SoapFault> readSecurity(pugi::xml_node security, std::optional<UsernameToken> &token) {
    const pugi::xml_node usernameToken = childElement(security, ns::kSecurity, "UsernameToken");
    if (!usernameToken) return std::nullopt;  // another kind of token: as if none were sent
    UsernameToken read;
    const pugi::xml_node password = childElement(usernameToken, ns::kSecurity, "Password");
    read.username = trimmedText(childElement(usernameToken, ns::kSecurity, "Username"));
    read.password = trimmedText(password);
    read.passwordType = plainAttribute(password, "Type").value();
    read.nonce = trimmedText(childElement(usernameToken, ns::kSecurity, "Nonce"));
    read.created = trimmedText(childElement(usernameToken, ns::kSecurityUtility, "Created"));
    for (const std::string *field : {&read.username, &read.password, &read.passwordType, &read.nonce, &read.created}) {
        if (field->size() > kMaxTokenFieldBytes) return faults::notAuthorized("the UsernameToken is malformed");
    }
    token = std::move(read);
    return std::nullopt;
}

}  // namespace

RequestRead readSoapRequest(std::string_view body, size_t maxBodyBytes) {
    if (body.size() > maxBodyBytes) {
        return refused(faults::invalidArgs("the request is over " + std::to_string(maxBodyBytes) + " bytes"));
    }
    auto document = std::make_shared<pugi::xml_document>();
    // Doctype nodes are kept so that they can be refused: SOAP allows no DTD.
    const pugi::xml_parse_result parsed =
        document->load_buffer(body.data(), body.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8);
    if (!parsed) return refused(faults::notWellFormed(std::string("the request is not well-formed XML: ") + parsed.description()));
    for (pugi::xml_node node = document->first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_doctype) return refused(faults::notWellFormed("a SOAP message has no document type declaration"));
    }
    resolveNamespaces(*document);

    const pugi::xml_node envelope = document->document_element();
    if (localName(envelope) != "Envelope") return refused(faults::notWellFormed("the request is not a SOAP envelope"));
    if (namespaceOf(envelope) != ns::kSoapEnvelope) {
        RequestRead read = refused({SoapFault::versionMismatch, {}, "only SOAP 1.2 envelopes are understood: send SOAP 1.2"});
        read.soap11Envelope = namespaceOf(envelope) == ns::kSoap11Envelope;
        return read;
    }

    pugi::xml_node part = firstElement(envelope);
    std::optional<UsernameToken> token;
    if (isElement(part, ns::kSoapEnvelope, "Header")) {
        for (pugi::xml_node block = firstElement(part); block; block = nextElement(block)) {
            if (isElement(block, ns::kSecurity, "Security")) {
                if (auto fault = readSecurity(block, token)) return refused(std::move(*fault));
            } else if (mustBeUnderstood(block)) {
                return refused({SoapFault::mustUnderstand, {}, "a header block that must be understood is not understood here"});
            }
        }
        part = nextElement(part);
    }
    if (!isElement(part, ns::kSoapEnvelope, "Body")) return refused(faults::notWellFormed("the envelope has no Body"));
    if (nextElement(part)) return refused(faults::notWellFormed("the envelope holds more than a Header and a Body"));

    const pugi::xml_node operation = firstElement(part);
    if (!operation) return refused(faults::notWellFormed("the Body holds no operation"));
    if (nextElement(operation)) return refused(faults::invalidArgs("the Body holds more than one operation"));

    if (localName(operation).empty() || namespaceOf(operation).empty()) {
        return refused(faults::notWellFormed("the operation's name has no namespace declared"));
    }

    SoapRequest request;
    request.serviceNamespace = std::string(namespaceOf(operation));
    request.name = std::string(localName(operation));
    request.operation = operation;
    request.usernameToken = std::move(token);
    request.document = std::move(document);
    return {std::move(request), {}};
}

}  // namespace pddll::host::onvif
