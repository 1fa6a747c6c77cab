// The endpoint run for a test.
#include "endpoint_fixture.h"

#include "http/addresses.h"

namespace pddll::host::onvif::testing {

RunningEndpoint::RunningEndpoint(EndpointOptions options) {
    // Loopback only ("::ffff:127.0.0.1" is a dual-stack socket reached on 127.0.0.1).
    if (!http::plainAddress(boost::asio::ip::make_address(options.address)).is_loopback()) options.address = "127.0.0.1";
    endpoint_ = std::make_unique<OnvifEndpoint>(io_, core_, Credentials{kUser, kPassword}, std::move(options));
    endpoint_->start();
    runner_ = std::thread([this] { io_.run(); });
}

RunningEndpoint::~RunningEndpoint() {
    endpoint_->stop();
    runner_.join();  // run() returns once every connection and timer is gone
    endpoint_.reset();
}

}  // namespace pddll::host::onvif::testing
