// What one console server and its connections share: its options, its
// strand, the guard and routes, the event hub and the open connections. The
// connections keep it alive (a shared_ptr) for as long as they run.
#pragma once

#include "devices/device_core.h"
#include "console/web/connection_manager.h"
#include "console/web/event_hub.h"
#include "console/web/request_guard.h"
#include "console/web/routes.h"
#include "console/web/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace pddll::host::console {

using Strand = boost::asio::strand<boost::asio::io_context::executor_type>;

struct ServerState {
    ServerState(boost::asio::io_context &context, devices::DeviceCore &core, ServerOptions theOptions, std::string token);

    boost::asio::io_context &io;
    devices::DeviceCore &core;
    const ServerOptions options;
    Strand strand;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    RequestGuard guard;
    Routes routes;
    EventHub hub;
    ConnectionManager connections;
    std::string hostForUrl;
    uint16_t boundPort = 0;
    bool bound = false;
    bool started = false;
    bool stopped = false;
};

}  // namespace pddll::host::console
