// The ONVIF endpoint's HTTP side: SOAP 1.2 over HTTP (Beast), one port for
// the device, media and PTZ services (/onvif/device_service, ...).
//
// Only POSTs of application/soap+xml are read; header and body are bounded,
// so are connections, and a request must arrive whole within its deadline,
// so a local user who opens connections and sends nothing cannot lock the
// endpoint. Every operation but the few a client needs before it can sign
// carries a WS-Security UsernameToken. Every refusal is a SOAP fault, given
// before any command reaches the device core.
//
// Runs on the caller's io_context (any number of threads may run it: the
// endpoint keeps to a strand of its own). The services are called on that
// strand; an answer that waits for a driver's call comes back to it.
#pragma once

#include "devices/device_core.h"
#include "onvif/services.h"
#include "onvif/username_token.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace pddll::host::onvif {

struct EndpointOptions {
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address: loopback unless told otherwise
    uint16_t port = 0;                  // 0: any free one
    size_t maxConnections = 32;         // beyond this a connection gets a fault and is closed
    size_t maxHeaderBytes = 8 * 1024;
    size_t maxBodyBytes = kDefaultMaxBodyBytes;
    std::chrono::seconds requestTimeout{10};  // for a whole request (header and body), or an idle keep-alive
    std::chrono::seconds writeTimeout{10};    // a reader that takes longer is dropped
    ServiceOptions services;
    VerifierOptions verifier;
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

    struct State;  // the implementation's, shared with its connections

private:
    std::shared_ptr<State> state_;
};

}  // namespace pddll::host::onvif
