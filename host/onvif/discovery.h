// WS-Discovery for the ONVIF endpoint (opt-in: serve's --onvif-discovery):
// Hello when it starts, Bye when it stops, and ProbeMatches / ResolveMatches
// to a Probe or Resolve that names this device, on UDP 3702. It tells where
// the device service is and nothing else; every request is bounded in size
// and the answers in rate, so that the port cannot be used to flood others.
//
// Runs on the caller's io_context, on a strand of its own.
#pragma once

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace pddll::host::onvif {

struct DiscoveryOptions {
    // Where Probes arrive: the multicast group's port on every interface,
    // or (tests) a unicast address of loopback and any port.
    std::string address = "0.0.0.0";
    uint16_t port = 3702;
    // The group joined and where Hello and Bye go; empty: join none, and
    // announce to `announceAddress:announcePort` (tests) or nowhere when that is empty too.
    std::string multicastGroup = "239.255.255.250";
    std::string announceAddress;
    uint16_t announcePort = 3702;
    std::string endpointReference;  // "urn:uuid:...": stable for the endpoint's life; empty: a random one
    std::vector<std::string> xaddrs;  // the device service URLs
    std::vector<std::string> scopes;  // scopeItems()
    size_t maxRequestBytes = 8 * 1024;
    unsigned maxAnswersPerSecond = 50;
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
// The answer to one datagram, or "" when it is none to answer.
std::string answerTo(std::string_view datagram, const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId);
std::string hello(const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId);
std::string bye(const DiscoveryOptions &options, uint64_t messageNumber, uint64_t instanceId);
}  // namespace discovery

}  // namespace pddll::host::onvif
