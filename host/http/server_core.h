// What one HTTP server and its connections share: its executor, options,
// handler, acceptor and pools. The connections keep it alive for as long as
// they run (their handlers may outlive the Server object in the io_context).
#pragma once

#include "http/connection_pools.h"
#include "http/server.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>

namespace pddll::host::http {

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(Executor theExecutor, std::shared_ptr<Handler> theHandler, ServerOptions theOptions)
        : executor(std::move(theExecutor)),
          handler(std::move(theHandler)),
          options(std::move(theOptions)),
          acceptor(executor),
          retryTimer(executor),
          pools(options.maxPendingConnections, options.maxTrustedConnections) {}

    void accept();
    void acceptLater(const boost::system::error_code &error);
    void closeAll();
    // The executor of the next connection accepted.
    Executor nextConnectionExecutor();

    Executor executor;
    const std::shared_ptr<Handler> handler;
    const ServerOptions options;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer retryTimer;
    ConnectionPools pools;
    uint16_t boundPort = 0;
    bool bound = false;
    bool started = false;
    size_t nextLoop = 0;  // of options.connectionLoops, on the server's executor
    std::atomic<bool> stopped{false};  // read by connections on their own strands
};

}  // namespace pddll::host::http
