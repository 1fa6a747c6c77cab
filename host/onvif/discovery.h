// WS-Discovery for the ONVIF endpoint (opt-in: serve's --onvif-discovery):
// Hello when it starts, Bye when it stops, and ProbeMatches / ResolveMatches
// to a Probe or Resolve that names this device, on UDP 3702. It tells where
// the device service is and nothing else, and only on the interfaces the
// device service listens on: on each the address a Probe came to, so that a
// service on a wildcard address is named at one a client can reach.
//
// The port cannot be turned against others or taken from the endpoint: a
// datagram that is no Probe or Resolve is dropped before it is parsed; each
// source has a budget of requests (beside one for all), so that one that
// floods spends only its own; an answer is never more than
// kMaxAnswerPerRequestByte times the request that asked for it (a spoofed
// source gains little); and the port is bound with SO_REUSEPORT and without
// SO_REUSEADDR, which Linux lets only the same user share (another serve of
// the same user still answers beside it; another user's process cannot take
// its Probes).
//
// Runs on the caller's io_context, on a strand of its own.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::onvif {

// An answer is at most this many times as long as the request it answers:
// the Scopes are left out of one that would be longer, and one longer still
// is not sent. Clients' Probes run 550 to 850 bytes, and a whole answer about
// 1,200; only a Probe cut to its bare bones (under 350 bytes) goes unanswered.
inline constexpr size_t kMaxAnswerPerRequestByte = 3;

struct DiscoveryOptions {
    // Where Probes arrive: the multicast group's port, or (tests) a unicast
    // address of loopback and any port.
    std::string address = "0.0.0.0";
    uint16_t port = 3702;
    // The group joined and where Hello and Bye go; empty: join none, and
    // announce to `announceAddress:announcePort` (tests) or nowhere when that is empty too.
    std::string multicastGroup = "239.255.255.250";
    std::string announceAddress;
    uint16_t announcePort = 3702;
    // Where the device service listens. A wildcard ("0.0.0.0", "::"): every
    // interface, each named by the address a Probe came to; one address: only
    // the interface holding it, named by that address.
    std::string serviceAddress = "127.0.0.1";
    uint16_t servicePort = 0;
    std::string endpointReference;  // "urn:uuid:...": stable across restarts (device_identity.h); empty: a random one
    std::vector<std::string> scopes;  // scopeItems()
    size_t maxRequestBytes = 8 * 1024;
    // Requests parsed a second: from one source (with a burst of twice as
    // many), and from all together.
    unsigned maxRequestsPerSourceSecond = 10;
    unsigned maxRequestsPerSecond = 200;
};

class OnvifDiscovery {
public:
    OnvifDiscovery(boost::asio::io_context &io, DiscoveryOptions options);
    ~OnvifDiscovery();
    OnvifDiscovery(const OnvifDiscovery &) = delete;
    OnvifDiscovery &operator=(const OnvifDiscovery &) = delete;

    // Binds, joins the group and says Hello. Throws boost::system::system_error.
    void start();
    // Says Bye and closes; on the strand, after anything already received.
    void stop();

    uint16_t port() const;
    const std::string &endpointReference() const;

    struct State;  // the implementation's

private:
    std::shared_ptr<State> state_;
};

// The WS-Discovery messages, apart from the socket (for tests and the fuzz target).
namespace discovery {
// Whether a Probe with these types (QName texts, local names compared) and
// scopes (RFC 3986 prefix matching by segments) names this device.
bool typesMatch(const std::vector<std::string> &wanted);
bool scopesMatch(const std::vector<std::string> &wanted, const std::vector<std::string> &ours);
// Whether a datagram may be a Probe or Resolve at all: a scan of its bytes
// for the discovery namespace and one of the two element names, before any parse.
bool mayBeRequest(std::string_view datagram);
// "http://192.0.2.1:8000/onvif/device_service" ("[...]" around IPv6).
std::string deviceServiceUrl(const std::string &address, uint16_t port);
// The answer to one datagram, naming the device service at `xaddr`, or ""
// when it is none to answer (or would be too long for the request).
std::string answerTo(std::string_view datagram, const DiscoveryOptions &options, const std::string &xaddr, uint64_t messageNumber,
                     uint64_t instanceId);
std::string hello(const DiscoveryOptions &options, const std::string &xaddr, uint64_t messageNumber, uint64_t instanceId);
std::string bye(const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId);
}  // namespace discovery

}  // namespace pddll::host::onvif
