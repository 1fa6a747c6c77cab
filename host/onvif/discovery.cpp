// WS-Discovery: the messages (pugixml) and the UDP socket (Asio, with
// recvmsg for the address and interface each datagram came to).
#include "onvif/discovery.h"

#include "http/addresses.h"
#include "onvif/xml_names.h"
#include "text/sound_text.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/multicast.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/strand.hpp>
#include <pugixml.hpp>

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>
#include <random>
#include <sstream>
#include <unordered_map>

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
// A MessageID longer than this is no client's: the request is not answered.
constexpr size_t kMaxMessageIdBytes = 256;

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

// What a match or announcement tells of the device.
enum class Described { reference, withoutScopes, whole };

// The device's EndpointReference, Types, Scopes, XAddrs and MetadataVersion in a match or announcement.
void addDescription(pugi::xml_node parent, const DiscoveryOptions &options, const std::string &xaddr, Described described) {
    parent.append_child("wsa:EndpointReference").append_child("wsa:Address").text() = options.endpointReference.c_str();
    if (described != Described::reference) {
        parent.append_child("d:Types").text() = kTypes;
        if (described == Described::whole) parent.append_child("d:Scopes").text() = joined(options.scopes).c_str();
        parent.append_child("d:XAddrs").text() = xaddr.c_str();
    }
    parent.append_child("d:MetadataVersion").text() = "1";
}

// A match, whole when it is short enough for the request, else without its
// Scopes (a client may ask GetScopes), else none.
std::string boundedMatch(const char *action, const char *matches, const char *match, std::string_view request,
                         const std::string &messageId, const DiscoveryOptions &options, const std::string &xaddr,
                         uint64_t messageNumber, uint64_t instanceId) {
    for (const Described described : {Described::whole, Described::withoutScopes}) {
        Message answer(action, kAnonymous, messageId, messageNumber, instanceId);
        addDescription(answer.body.append_child(matches).append_child(match), options, xaddr, described);
        std::string text = answer.text();
        if (text.size() <= kMaxAnswerPerRequestByte * request.size()) return text;
    }
    return {};
}

// "onvif://www.onvif.org/name/x" is matched by "onvif://www.onvif.org/name" and by itself: whole segments.
bool scopeMatches(const std::string &wanted, const std::string &ours) {
    std::string_view want = wanted, have = ours;
    while (!want.empty() && want.back() == '/') want.remove_suffix(1);
    if (have.compare(0, want.size(), want) != 0) return false;
    return have.size() == want.size() || have[want.size()] == '/';
}

// Whether `name` occurs as an element's local name: after "<" or a prefix's
// ":", before a space, "/" or ">".
// (memmem: glibc's search is many times faster than a string_view's find.)
bool holdsElementName(std::string_view text, std::string_view name) {
    for (size_t from = 0; from < text.size();) {
        const void *found = memmem(text.data() + from, text.size() - from, name.data(), name.size());
        if (!found) return false;
        const size_t at = size_t(static_cast<const char *>(found) - text.data());
        from = at + 1;
        if (at == 0 || at + name.size() >= text.size()) continue;
        const char before = text[at - 1], after = text[at + name.size()];
        if ((before == '<' || before == ':') && (after == '>' || after == '/' || after == ' ' || after == '\t' || after == '\r' || after == '\n')) {
            return true;
        }
    }
    return false;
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

bool mayBeRequest(std::string_view datagram) {
    return memmem(datagram.data(), datagram.size(), kDiscovery, std::strlen(kDiscovery)) != nullptr &&
           (holdsElementName(datagram, "Probe") || holdsElementName(datagram, "Resolve"));
}

std::string deviceServiceUrl(const std::string &address, uint16_t port) {
    return "http://" + http::urlHost(asio::ip::make_address(address)) + ":" + std::to_string(port) + "/onvif/device_service";
}

std::string answerTo(std::string_view datagram, const DiscoveryOptions &options, const std::string &xaddr, uint64_t messageNumber,
                     uint64_t instanceId) {
    if (datagram.size() > options.maxRequestBytes || !mayBeRequest(datagram)) return {};
    pugi::xml_document document;
    // The DOCTYPE is read (parse_doctype) only to be refused: no request of discovery has one.
    if (!document.load_buffer(datagram.data(), datagram.size(), pugi::parse_default | pugi::parse_doctype, pugi::encoding_utf8)) {
        return {};
    }
    for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_doctype) return {};
    }
    resolveNamespaces(document);
    const pugi::xml_node envelope = document.document_element();
    if (!isElement(envelope, ns::kSoapEnvelope, "Envelope")) return {};
    const pugi::xml_node header = childElement(envelope, ns::kSoapEnvelope, "Header");
    const pugi::xml_node body = childElement(envelope, ns::kSoapEnvelope, "Body");
    // Echoed as RelatesTo: only sound text (pugixml escapes the markup, but
    // takes the bytes as they came, which may be no UTF-8 at all).
    const std::string messageId = trimmedText(childElement(header, kAddressing, "MessageID"));
    if (messageId.empty() || messageId.size() > kMaxMessageIdBytes || !isSoundText(messageId)) return {};
    if (const pugi::xml_node probe = childElement(body, kDiscovery, "Probe")) {
        const pugi::xml_node scopes = childElement(probe, kDiscovery, "Scopes");
        const pugi::xml_attribute matchBy = plainAttribute(scopes, "MatchBy");
        // Only the default (RFC 3986) matching is offered: another rule matches nothing.
        if (matchBy && std::string_view(matchBy.value()) != "http://schemas.xmlsoap.org/ws/2005/04/discovery/rfc3986") return {};
        if (!typesMatch(words(trimmedText(childElement(probe, kDiscovery, "Types")))) ||
            !scopesMatch(words(trimmedText(scopes)), options.scopes)) {
            return {};
        }
        return boundedMatch("ProbeMatches", "d:ProbeMatches", "d:ProbeMatch", datagram, messageId, options, xaddr, messageNumber,
                            instanceId);
    }
    if (const pugi::xml_node resolve = childElement(body, kDiscovery, "Resolve")) {
        const std::string address = trimmedText(childElement(childElement(resolve, kAddressing, "EndpointReference"), kAddressing, "Address"));
        if (address != options.endpointReference) return {};
        return boundedMatch("ResolveMatches", "d:ResolveMatches", "d:ResolveMatch", datagram, messageId, options, xaddr,
                            messageNumber, instanceId);
    }
    return {};
}

std::string hello(const DiscoveryOptions &options, const std::string &xaddr, uint64_t messageNumber, uint64_t instanceId) {
    Message message("Hello", kDiscoveryTo, "", messageNumber, instanceId);
    addDescription(message.body.append_child("d:Hello"), options, xaddr, Described::whole);
    return message.text();
}

std::string bye(const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId) {
    Message message("Bye", kDiscoveryTo, "", messageNumber, instanceId);
    addDescription(message.body.append_child("d:Bye"), options, "", Described::reference);
    return message.text();
}

}  // namespace discovery

namespace {

// An interface discovery speaks on: its index and an IPv4 address of it
// (where its Hello names the device service, and the group is joined).
struct Interface {
    unsigned index = 0;
    asio::ip::address_v4 address;
};

// The interfaces that are up and take multicast, each with its first IPv4
// address; or only the one holding `only` (an address of either family).
std::vector<Interface> interfacesFor(const std::optional<asio::ip::address> &only) {
    std::vector<Interface> found;
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return found;
    std::string holder;
    for (const ifaddrs *at = list; at && only; at = at->ifa_next) {
        if (!at->ifa_addr) continue;
        asio::ip::address address;
        if (at->ifa_addr->sa_family == AF_INET) {
            address = asio::ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in *>(at->ifa_addr)->sin_addr.s_addr));
        } else if (at->ifa_addr->sa_family == AF_INET6) {
            asio::ip::address_v6::bytes_type bytes;
            std::memcpy(bytes.data(), &reinterpret_cast<const sockaddr_in6 *>(at->ifa_addr)->sin6_addr, bytes.size());
            address = asio::ip::address_v6(bytes);
        } else {
            continue;
        }
        if (address == *only) holder = at->ifa_name;
    }
    for (const ifaddrs *at = list; at; at = at->ifa_next) {
        if (!at->ifa_addr || at->ifa_addr->sa_family != AF_INET || !(at->ifa_flags & IFF_UP)) continue;
        if (only ? holder != at->ifa_name : !(at->ifa_flags & IFF_MULTICAST)) continue;
        const unsigned index = if_nametoindex(at->ifa_name);
        const auto known = [&](const Interface &each) { return each.index == index; };
        if (index == 0 || std::any_of(found.begin(), found.end(), known)) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in *>(at->ifa_addr)->sin_addr;
        found.push_back({index, asio::ip::address_v4(ntohl(address.s_addr))});
    }
    freeifaddrs(list);
    return found;
}

// A token bucket: `rate` a second, at most `burst` saved.
struct Bucket {
    double tokens = 0;
    std::chrono::steady_clock::time_point refilled;

    bool take(std::chrono::steady_clock::time_point now, double rate, double burst) {
        tokens = std::min(burst, tokens + rate * std::chrono::duration<double>(now - refilled).count());
        refilled = now;
        if (tokens < 1) return false;
        tokens -= 1;
        return true;
    }
};

// The requests discovery parses: each source's own budget first (one that
// floods spends only its own), then everyone's.
class RequestBudget {
public:
    RequestBudget(unsigned perSource, unsigned overall) : perSource_(perSource), overall_(overall) {}

    bool allow(const asio::ip::address &source, std::chrono::steady_clock::time_point now) {
        if (sources_.size() >= kMaxSources && !sources_.count(source)) forgetIdle(now);
        auto [at, added] = sources_.try_emplace(source);
        if (added) at->second = {2.0 * perSource_, now};
        return at->second.take(now, perSource_, 2.0 * perSource_) && all_.take(now, overall_, overall_);
    }

private:
    // Sources are remembered up to a bound: past it, those whose budget is
    // whole again are forgotten (nothing of theirs is lost), and when every
    // one is still spending, all of them (a flood of many sources is still
    // held by everyone's budget).
    static constexpr size_t kMaxSources = 4096;

    void forgetIdle(std::chrono::steady_clock::time_point now) {
        const auto whole = std::chrono::duration<double>(2.0);  // a burst of two seconds' budget refills in two seconds
        for (auto at = sources_.begin(); at != sources_.end();) {
            at = now - at->second.refilled >= whole ? sources_.erase(at) : std::next(at);
        }
        if (sources_.size() >= kMaxSources) sources_.clear();
    }

    struct AddressHash {
        size_t operator()(const asio::ip::address &address) const { return std::hash<std::string>()(address.to_string()); }
    };
    unsigned perSource_, overall_;
    std::unordered_map<asio::ip::address, Bucket, AddressHash> sources_;
    Bucket all_{};
};

bool isWildcard(const asio::ip::address &address) { return address.is_unspecified(); }

void setOption(int socket, int level, int name, const void *value, socklen_t size) {
    if (setsockopt(socket, level, name, value, size) != 0) {
        throw boost::system::system_error(boost::system::error_code(errno, boost::system::system_category()));
    }
}

}  // namespace

struct OnvifDiscovery::State : std::enable_shared_from_this<State> {
    State(asio::io_context &io, DiscoveryOptions theOptions)
        : options(std::move(theOptions)), strand(asio::make_strand(io)), socket(strand),
          budget(options.maxRequestsPerSourceSecond, options.maxRequestsPerSecond), buffer(options.maxRequestBytes + 1) {
        if (options.endpointReference.empty()) options.endpointReference = "urn:uuid:" + randomUuid();
        instanceId = uint64_t(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
        serviceAddress = asio::ip::make_address(options.serviceAddress);
        interfaces = interfacesFor(isWildcard(serviceAddress) ? std::nullopt : std::optional(serviceAddress));
    }

    void receive() {
        socket.async_wait(udp::socket::wait_read, [self = shared_from_this()](boost::system::error_code error) {
            if (error == asio::error::operation_aborted || self->stopped) return;
            // A bounded number at a time, so that a flood cannot hold the strand.
            for (int datagram = 0; datagram < 64 && self->receiveOne(); ++datagram) {
            }
            self->receive();
        });
    }

    // One datagram read, with the address and interface it came to; false when none waits.
    bool receiveOne() {
        sockaddr_in from{};
        iovec data{buffer.data(), buffer.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))];
        msghdr message{};
        message.msg_name = &from;
        message.msg_namelen = sizeof from;
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        const ssize_t size = recvmsg(socket.native_handle(), &message, MSG_DONTWAIT);
        if (size < 0) return false;
        if (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC) || from.sin_family != AF_INET) return true;  // too long: dropped
        for (cmsghdr *item = CMSG_FIRSTHDR(&message); item; item = CMSG_NXTHDR(&message, item)) {
            if (item->cmsg_level != IPPROTO_IP || item->cmsg_type != IP_PKTINFO) continue;
            in_pktinfo arrival;
            std::memcpy(&arrival, CMSG_DATA(item), sizeof arrival);
            const udp::endpoint sender(asio::ip::address_v4(ntohl(from.sin_addr.s_addr)), ntohs(from.sin_port));
            answer(std::string_view(buffer.data(), size_t(size)), sender, unsigned(arrival.ipi_ifindex),
                   asio::ip::address_v4(ntohl(arrival.ipi_spec_dst.s_addr)));
        }
        return true;
    }

    bool listensOn(unsigned interfaceIndex) const {
        return isWildcard(serviceAddress) ||
               std::any_of(interfaces.begin(), interfaces.end(), [&](const Interface &each) { return each.index == interfaceIndex; });
    }

    // The device service's URL as a client on the interface reached at `local` reaches it.
    std::string xaddrAt(const asio::ip::address &local) const {
        const std::string named = isWildcard(serviceAddress) ? local.to_string() : options.serviceAddress;
        return discovery::deviceServiceUrl(named, options.servicePort);
    }

    void answer(std::string_view datagram, const udp::endpoint &sender, unsigned interfaceIndex, const asio::ip::address &local) {
        // The cheap refusals first: no parse for what is no request, comes on
        // an interface the service is not on, or is over its source's budget.
        if (!discovery::mayBeRequest(datagram) || !listensOn(interfaceIndex) ||
            !budget.allow(sender.address(), std::chrono::steady_clock::now())) {
            return;
        }
        const std::string reply = discovery::answerTo(datagram, options, xaddrAt(local), messageNumber + 1, instanceId);
        if (reply.empty()) return;
        ++messageNumber;
        boost::system::error_code ignored;
        socket.send_to(asio::buffer(reply), sender, 0, ignored);
    }

    // Hello (with an XAddr) or Bye, on each interface discovery speaks on.
    template <typename MessageOf>
    void announce(MessageOf messageFor) {
        boost::system::error_code ignored;
        if (!options.multicastGroup.empty()) {
            const udp::endpoint group(asio::ip::make_address(options.multicastGroup), options.port);
            for (const Interface &each : interfaces) {
                ip_mreqn through{};
                through.imr_ifindex = int(each.index);
                if (setsockopt(socket.native_handle(), IPPROTO_IP, IP_MULTICAST_IF, &through, sizeof through) != 0) continue;
                socket.send_to(asio::buffer(messageFor(xaddrAt(each.address))), group, 0, ignored);
            }
        } else if (!options.announceAddress.empty()) {
            const udp::endpoint to(asio::ip::make_address(options.announceAddress), options.announcePort);
            // The address this host sends to it from, as a connected socket is given.
            udp::socket probe(socket.get_executor());
            probe.connect(to, ignored);
            const asio::ip::address local = ignored ? to.address() : probe.local_endpoint(ignored).address();
            socket.send_to(asio::buffer(messageFor(xaddrAt(local))), to, 0, ignored);
        }
    }

    DiscoveryOptions options;
    asio::strand<asio::io_context::executor_type> strand;
    udp::socket socket;
    RequestBudget budget;
    std::vector<char> buffer;  // one byte more than a request may have: a longer one is seen truncated
    asio::ip::address serviceAddress;
    // The service's interfaces (on a wildcard, those up that take multicast, as
    // they were at the start): where the group is joined and the announcements go.
    std::vector<Interface> interfaces;
    uint64_t instanceId = 0, messageNumber = 0;
    bool stopped = false;
};

OnvifDiscovery::OnvifDiscovery(asio::io_context &io, DiscoveryOptions options)
    : state_(std::make_shared<State>(io, std::move(options))) {}

OnvifDiscovery::~OnvifDiscovery() { stop(); }

void OnvifDiscovery::start() {
    State &state = *state_;
    const udp::endpoint where(asio::ip::make_address(state.options.address), state.options.port);
    if (!where.address().is_v4()) throw boost::system::system_error(asio::error::address_family_not_supported);
    if (!isWildcard(state.serviceAddress) && state.interfaces.empty()) {
        throw boost::system::system_error(make_error_code(boost::system::errc::address_not_available),
                                          "no interface holds " + state.options.serviceAddress);
    }
    state.socket.open(where.protocol());
    const int on = 1;
    // SO_REUSEPORT alone: Linux shares the port only among sockets that all
    // set it and belong to the same user (another serve of ours answers
    // beside this one; a process of another user cannot bind it and take the
    // Probes). SO_REUSEADDR would let any user's socket share it.
    setOption(state.socket.native_handle(), SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    setOption(state.socket.native_handle(), IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
    state.socket.bind(where);
    if (!state.options.multicastGroup.empty()) {
        // On each interface of the service's (an interface that refuses the
        // group still has its unicast Probes answered).
        const asio::ip::address_v4 group = asio::ip::make_address_v4(state.options.multicastGroup);
        for (const Interface &each : state.interfaces) {
            ip_mreqn membership{};
            membership.imr_multiaddr.s_addr = htonl(group.to_uint());
            membership.imr_ifindex = int(each.index);
            setsockopt(state.socket.native_handle(), IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof membership);
        }
        state.socket.set_option(asio::ip::multicast::hops(1));
    }
    asio::dispatch(state.strand, [self = state_] {
        self->announce([&](const std::string &xaddr) {
            return discovery::hello(self->options, xaddr, ++self->messageNumber, self->instanceId);
        });
        self->receive();
    });
}

void OnvifDiscovery::stop() {
    asio::dispatch(state_->strand, [self = state_] {
        if (self->stopped || !self->socket.is_open()) return;
        self->stopped = true;
        self->announce([&](const std::string &) { return discovery::bye(self->options, ++self->messageNumber, self->instanceId); });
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
