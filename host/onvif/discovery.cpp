// WS-Discovery: the messages (pugixml) and the UDP socket (Asio).
#include "onvif/discovery.h"

#include "onvif/xml_names.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <pugixml.hpp>

#include <array>
#include <cstdio>
#include <random>
#include <sstream>

namespace pddll::host::onvif {

namespace asio = boost::asio;
using udp = asio::ip::udp;

namespace {

constexpr const char *kDiscovery = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr const char *kAddressing = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char *kAnonymous = "http://schemas.xmlsoap.org/ws/2004/08/addressing/role/anonymous";
constexpr const char *kDiscoveryTo = "urn:schemas-xmlsoap-org:ws:2005:04:discovery";
constexpr const char *kNetworkVideoTransmitter = "http://www.onvif.org/ver10/network/wsdl";
constexpr const char *kTypes = "dn:NetworkVideoTransmitter tds:Device";

std::string randomUuid() {
    std::random_device random;
    std::array<unsigned, 16> bytes;
    for (unsigned &byte : bytes) byte = random() & 0xFF;
    bytes[6] = (bytes[6] & 0x0F) | 0x40;  // version 4
    bytes[8] = (bytes[8] & 0x3F) | 0x80;  // the variant
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0], bytes[1],
                  bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10], bytes[11], bytes[12],
                  bytes[13], bytes[14], bytes[15]);
    return text;
}

std::string joined(const std::vector<std::string> &items) {
    std::string text;
    for (const std::string &item : items) text += (text.empty() ? "" : " ") + item;
    return text;
}

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> found;
    std::istringstream stream{std::string(text)};
    for (std::string word; stream >> word && found.size() < 64;) found.push_back(word);
    return found;
}

// An envelope with the addressing header; the caller fills the body.
struct Message {
    pugi::xml_document document;
    pugi::xml_node header, body;

    Message(const char *action, const std::string &to, const std::string &relatesTo, uint64_t messageNumber, uint64_t instanceId) {
        pugi::xml_node envelope = document.append_child("env:Envelope");
        envelope.append_attribute("xmlns:env") = ns::kSoapEnvelope;
        envelope.append_attribute("xmlns:wsa") = kAddressing;
        envelope.append_attribute("xmlns:d") = kDiscovery;
        envelope.append_attribute("xmlns:dn") = kNetworkVideoTransmitter;
        envelope.append_attribute("xmlns:tds") = ns::kDevice;
        header = envelope.append_child("env:Header");
        header.append_child("wsa:MessageID").text() = ("urn:uuid:" + randomUuid()).c_str();
        if (!relatesTo.empty()) header.append_child("wsa:RelatesTo").text() = relatesTo.c_str();
        header.append_child("wsa:To").text() = to.c_str();
        header.append_child("wsa:Action").text() = (std::string(kDiscovery) + "/" + action).c_str();
        pugi::xml_node sequence = header.append_child("d:AppSequence");
        sequence.append_attribute("InstanceId") = static_cast<unsigned long long>(instanceId);
        sequence.append_attribute("MessageNumber") = static_cast<unsigned long long>(messageNumber);
        body = envelope.append_child("env:Body");
    }

    std::string text() const {
        std::ostringstream out;
        document.save(out, "", pugi::format_raw);
        return out.str();
    }
};

// The device's EndpointReference, Types, Scopes, XAddrs and MetadataVersion in a match or announcement.
void addDescription(pugi::xml_node parent, const DiscoveryOptions &options, bool withAll) {
    parent.append_child("wsa:EndpointReference").append_child("wsa:Address").text() = options.endpointReference.c_str();
    if (withAll) {
        parent.append_child("d:Types").text() = kTypes;
        parent.append_child("d:Scopes").text() = joined(options.scopes).c_str();
        parent.append_child("d:XAddrs").text() = joined(options.xaddrs).c_str();
    }
    parent.append_child("d:MetadataVersion").text() = "1";
}

// "onvif://www.onvif.org/name/x" is matched by "onvif://www.onvif.org/name" and by itself: whole segments.
bool scopeMatches(const std::string &wanted, const std::string &ours) {
    std::string_view want = wanted, have = ours;
    while (!want.empty() && want.back() == '/') want.remove_suffix(1);
    if (have.compare(0, want.size(), want) != 0) return false;
    return have.size() == want.size() || have[want.size()] == '/';
}

}  // namespace

namespace discovery {

bool typesMatch(const std::vector<std::string> &wanted) {
    for (const std::string &type : wanted) {
        const std::string_view local = std::string_view(type).substr(type.find(':') == std::string::npos ? 0 : type.find(':') + 1);
        if (local != "NetworkVideoTransmitter" && local != "Device") return false;
    }
    return true;
}

bool scopesMatch(const std::vector<std::string> &wanted, const std::vector<std::string> &ours) {
    for (const std::string &scope : wanted) {
        bool found = false;
        for (const std::string &item : ours) found = found || scopeMatches(scope, item);
        if (!found) return false;
    }
    return true;
}

std::string answerTo(std::string_view datagram, const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId) {
    if (datagram.size() > options.maxRequestBytes) return {};
    pugi::xml_document document;
    if (!document.load_buffer(datagram.data(), datagram.size(), pugi::parse_default, pugi::encoding_utf8)) return {};
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_doctype) return {};
    }
    resolveNamespaces(document);
    const pugi::xml_node envelope = document.document_element();
    if (!isElement(envelope, ns::kSoapEnvelope, "Envelope")) return {};
    const pugi::xml_node header = childElement(envelope, ns::kSoapEnvelope, "Header");
    const pugi::xml_node body = childElement(envelope, ns::kSoapEnvelope, "Body");
    const std::string messageId = trimmedText(childElement(header, kAddressing, "MessageID"));
    if (messageId.empty() || messageId.size() > 256) return {};
    if (const pugi::xml_node probe = childElement(body, kDiscovery, "Probe")) {
        const pugi::xml_node scopes = childElement(probe, kDiscovery, "Scopes");
        const pugi::xml_attribute matchBy = plainAttribute(scopes, "MatchBy");
        // Only the default (RFC 3986) matching is offered: another rule matches nothing.
        if (matchBy && std::string_view(matchBy.value()) != "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986") return {};
        if (!typesMatch(words(trimmedText(childElement(probe, kDiscovery, "Types")))) ||
            !scopesMatch(words(trimmedText(scopes)), options.scopes)) {
            return {};
        }
        Message answer("ProbeMatches", kAnonymous, messageId, messageNumber, instanceId);
        addDescription(answer.body.append_child("d:ProbeMatches").append_child("d:ProbeMatch"), options, true);
        return answer.text();
    }
    if (const pugi::xml_node resolve = childElement(body, kDiscovery, "Resolve")) {
        const std::string address = trimmedText(childElement(childElement(resolve, kAddressing, "EndpointReference"), kAddressing, "Address"));
        if (address != options.endpointReference) return {};
        Message answer("ResolveMatches", kAnonymous, messageId, messageNumber, instanceId);
        addDescription(answer.body.append_child("d:ResolveMatches").append_child("d:ResolveMatch"), options, true);
        return answer.text();
    }
    return {};
}

std::string hello(const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId) {
    Message message("Hello", kDiscoveryTo, "", messageNumber, instanceId);
    addDescription(message.body.append_child("d:Hello"), options, true);
    return message.text();
}

std::string bye(const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId) {
    Message message("Bye", kDiscoveryTo, "", messageNumber, instanceId);
    addDescription(message.body.append_child("d:Bye"), options, false);
    return message.text();
}

}  // namespace discovery

struct OnvifDiscovery::State : std::enable_shared_from_this<State> {
    State(asio::io_context &io, DiscoveryOptions theOptions)
        : options(std::move(theOptions)), strand(asio::make_strand(io)), socket(strand) {
        if (options.endpointReference.empty()) options.endpointReference = "urn:uuid:" + randomUuid();
        instanceId = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    }

    void receive() {
        socket.async_receive_from(asio::buffer(buffer), sender, [self = shared_from_this()](boost::system::error_code error, size_t size) {
            if (error == asio::error::operation_aborted || self->stopped) return;
            if (!error) self->answer(std::string_view(self->buffer.data(), size));
            self->receive();
        });
    }

    void answer(std::string_view datagram) {
        // At most so many answers a second, whoever asks.
        const auto now = std::chrono::steady_clock::now();
        if (now - windowStart >= std::chrono::seconds(1)) {
            windowStart = now;
            answersInWindow = 0;
        }
        if (answersInWindow >= options.maxAnswersPerSecond) return;
        const std::string reply = discovery::answerTo(datagram, options, ++messageNumber, instanceId);
        if (reply.empty()) return;
        ++answersInWindow;
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(reply), sender, 0, ignored);
    }

    void announce(const std::string &message) {
        udp::endpoint to;
        if (!options.multicastGroup.empty()) {
            to = udp::endpoint(asio::ip::make_address(options.multicastGroup), options.port);
        } else if (!options.announceAddress.empty()) {
            to = udp::endpoint(asio::ip::make_address(options.announceAddress), options.announcePort);
        } else {
            return;
        }
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(message), to, 0, ignored);
    }

    DiscoveryOptions options;
    asio::strand<asio::io_context::executor_type> strand;
    udp::socket socket;
    udp::endpoint sender;
    std::array<char, 65536> buffer{};
    uint64_t instanceId = 0, messageNumber = 0;
    std::chrono::steady_clock::time_point windowStart{};
    unsigned answersInWindow = 0;
    bool stopped = false;
};

OnvifDiscovery::OnvifDiscovery(asio::io_context &io, DiscoveryOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

OnvifDiscovery::~OnvifDiscovery() { stop(); }

void OnvifDiscovery::start() {
    State &state = *state_;
    const udp::endpoint where(asio::ip::make_address(state.options.address), state.options.port);
    state.socket.open(where.protocol());
    state.socket.set_option(udp::socket::reuse_address(true));
    state.socket.bind(where);
    if (!state.options.multicastGroup.empty()) {
        state.socket.set_option(asio::ip::multicast::join_group(asio::ip::make_address(state.options.multicastGroup)));
        state.socket.set_option(asio::ip::multicast::hops(1));
    }
    asio::dispatch(state.strand, [self = state_] {
        self->announce(discovery::hello(self->options, ++self->messageNumber, self->instanceId));
        self->receive();
    });
}

void OnvifDiscovery::stop() {
    asio::dispatch(state_->strand, [self = state_] {
        if (self->stopped || !self->socket.is_open()) return;
        self->stopped = true;
        self->announce(discovery::bye(self->options, ++self->messageNumber, self->instanceId));
        boost::system::error_code ignored;
        self->socket.close(ignored);
    });
}

uint16_t OnvifDiscovery::port() const {
    boost::system::error_code ignored;
    return state_->socket.local_endpoint(ignored).port();
}

const std::string &OnvifDiscovery::endpointReference() const { return state_->options.endpointReference; }

}  // namespace pddll::host::onvif
