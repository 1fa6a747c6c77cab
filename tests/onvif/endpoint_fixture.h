// The endpoint on 127.0.0.1 (any free port) over FakeCore, its io_context
// run on a thread of its own for the test's life.
#pragma once

#include "onvif/endpoint.h"

#include "fake_core.h"
#include "soap_client.h"

#include <boost/asio/io_context.hpp>

#include <memory>
#include <thread>

namespace pddll::host::onvif::testing {

class RunningEndpoint {
public:
    explicit RunningEndpoint(EndpointOptions options = {});
    ~RunningEndpoint();

    uint16_t port() const { return endpoint_->port(); }
    FakeCore &core() { return core_; }
    OnvifEndpoint &endpoint() { return *endpoint_; }

private:
    boost::asio::io_context io_;
    FakeCore core_;
    std::unique_ptr<OnvifEndpoint> endpoint_;
    std::thread runner_;
};

}  // namespace pddll::host::onvif::testing
