// What one HTTP server and its connections share: its executor, options,
// handler, acceptor, pools and the gate its Responds pass. The connections
// keep it alive for as long as they run (their handlers may outlive the
// Server object in the io_context); a Respond holds only the gate.
#pragma once

#include "http/connection_pools.h"
#include "http/gate.h"
#include "http/server.h"

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <memory>

namespace pddll::host::http {

struct ServerCore : std::enable_shared_from_this<ServerCore> {
    ServerCore(Executor theExecutor, std::shared_ptr<Handler> theHandler, ServerOptions theOptions)
        : executor(std::move(theExecutor)),
          handler(std::move(theHandler)),
          options(std::move(theOptions)),
          acceptor(executor),
          retryTimer(executor),
          pools(options.maxPendingConnections, options.maxTrustedConnections, options.trustedReplaced) {}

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
    // Closed by Server::stop(), at once on the caller's thread: no Respond
    // reaches a connection after it, from any thread.
    const std::shared_ptr<Gate> answers = std::make_shared<Gate>();
    uint16_t boundPort = 0;
    bool bound = false;
    bool started = false;
    size_t nextLoop = 0;  // of options.connectionLoops, on the server's executor
    std::atomic<bool> stopped{false};  // read by connections on their own strands
};

}  // namespace pddll::host::http
