// The ONVIF endpoint's HTTP side: SOAP 1.2 over HTTP (Beast), one port for
// the device, media and PTZ services (/onvif/device_service, ...).
//
// Only POSTs of application/soap+xml (or text/xml) are read; header and body are bounded,
// and a request must arrive whole within its deadline. Its connections are
// the HTTP part's (http/server.h), in pools of the endpoint's own: a
// connection is pending until a request of it is authenticated (a valid UsernameToken or HTTP Digest),
// then trusted; a full pending pool replaces its oldest silent (else oldest)
// connection, a full trusted pool its idlest one, so that a local user who
// opens connections and sends nothing, or trickles, cannot lock the rightful
// client out. Every operation but the few a client needs before it can sign
// carries a WS-Security UsernameToken or HTTP Digest; one that carries
// neither is answered 401 with Digest's challenges. Every refusal is a SOAP
// fault, given before any command reaches the device core.
//
// Runs on the caller's io_context (any number of threads may run it: the
// endpoint keeps to a strand of its own). The services are called on that
// strand; an answer that waits for a driver's call comes back to it.
#pragma once

#include "devices/device_core.h"
#include "http/server.h"
#include "onvif/services.h"
#include "onvif/http_digest.h"
#include "onvif/username_token.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pddll::host::onvif {

// The connections' limits (http/server.h) as the endpoint has them: 32
// trusted connections (that sent an authenticated request), 64 pending, a
// 5 s deadline for a pending connection's whole request, 10 s for a later
// one or an idle keep-alive and for a write, 8 KiB of header (431) and
// kDefaultMaxBodyBytes of body (413).
struct EndpointOptions : http::ConnectionLimits {
    EndpointOptions() {
        requestTimeout = std::chrono::seconds(10);
        writeTimeout = std::chrono::seconds(10);
        maxBodyBytes = kDefaultMaxBodyBytes;
    }
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address: loopback unless told otherwise
    uint16_t port = 0;                  // 0: any free one
    ServiceOptions services;
    VerifierOptions verifier;
    DigestOptions digest;
};

class OnvifEndpoint {
public:
    OnvifEndpoint(boost::asio::io_context &io, devices::DeviceCore &core, Credentials credentials, EndpointOptions options = {});
    ~OnvifEndpoint();
    OnvifEndpoint(const OnvifEndpoint &) = delete;
    OnvifEndpoint &operator=(const OnvifEndpoint &) = delete;

    // Binds and starts accepting. Throws boost::system::system_error when
    // the address cannot be bound.
    void start();
    // Stops accepting, closes every connection and cancels timed stops.
    void stop();

    uint16_t port() const;
    // "http://127.0.0.1:8000/onvif/device_service": what a client is given.
    std::string deviceServiceUrl() const;

    struct State;  // the implementation's: its connections' handler, shared with them

private:
    std::shared_ptr<State> state_;
    std::unique_ptr<http::Server> http_;
};

}  // namespace pddll::host::onvif
