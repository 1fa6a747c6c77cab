// One HTTP server: binds, accepts, keeps its connections in bounded pools
// (connection_pools.h) and hands every whole request to the front end's
// Handler (handler.h). Each front end makes its own, with its own pools and
// options, so that neither can starve the other.
//
// What the part does by itself: sockets no child process inherits; accepting
// again when out of descriptors (a pending connection is closed for the
// descriptor, else it waits a moment); the deadline for a pending
// connection's whole request (a sender that trickles is cut off too) and for
// a trusted one's next request; keep-alive; limits on header and body (431,
// 413); refusing a transfer coding other than chunked (400, 501); closing
// after a refusal with a short lingering read, so that the client reads the
// answer rather than a reset.
//
// Everything runs on the executor given (a strand: any number of threads
// may run its io_context); so does the handler, unless the server is asked
// for connections in parallel: then each connection, and the handler for
// its requests, runs on a strand of its own, so that the threads running
// the io_context serve several connections at once; or, given loops of
// their own for the connections, on the loops in turn, a thread each.
#pragma once

#include "http/handler.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pddll::host::http {

using Executor = boost::asio::strand<boost::asio::io_context::executor_type>;

// What bounds a server's connections; a front end's options derive from it.
struct ConnectionLimits {
    size_t maxPendingConnections = 64;  // beyond this a newcomer replaces one (see connection_pools.h)
    size_t maxTrustedConnections = 32;  // beyond this the one idle longest goes; 503 when none is idle
    std::chrono::milliseconds headerTimeout{5000};   // a pending connection's whole request; then 408
    std::chrono::milliseconds requestTimeout{30000};  // a trusted one's next request, or its idle keep-alive
    std::chrono::milliseconds writeTimeout{30000};    // a reader that takes longer is dropped
    size_t maxHeaderBytes = 8 * 1024;   // beyond this 431
    size_t maxBodyBytes = 4 * 1024;     // beyond this 413
    // Told each time a quiet trusted connection is closed for a newcomer
    // (from any connection's thread, under the pools' lock: it must not
    // wait), so that a front end can say so; empty: nobody is told.
    std::function<void()> trustedReplaced;
};

struct ServerOptions : ConnectionLimits {
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    uint16_t port = 0;                  // 0: any free one
    // Each connection on a strand of its own: the handler is then called
    // from several threads at once, and a socket it takes over comes with
    // that connection's strand as its executor.
    bool connectionsInParallel = false;
    // With connections in parallel: the loops the connections are dealt to,
    // in turn, each run by a thread of its own, so that no connection's work
    // waits for a lock another thread holds on a loop they share. They
    // outlive the Server object and its connections. Empty: the server's own loop.
    std::vector<boost::asio::io_context *> connectionLoops;
};

struct ServerCore;

class Server {
public:
    Server(Executor executor, std::shared_ptr<Handler> handler, ServerOptions options);
    ~Server();  // stops
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the address, accepting nothing yet. Throws
    // boost::system::system_error when it cannot be bound.
    void bind();
    // Binds, if not yet done, and starts accepting.
    void start();
    // Stops accepting and closes every connection of the pools (answers still
    // outstanding are dropped; what was taken over is the taker's). On the
    // executor: at once when called from it or when the io_context stopped;
    // every Respond is ignored from the call on, whichever thread holds it.
    // A Server stops (or goes) before its io_context and its connections'
    // loops do: a Respond kept beyond them is then dropped harmlessly.
    void stop();

    uint16_t port() const;  // the bound port (useful with port 0)
    const Executor &executor() const;

    struct Counts {
        size_t pending = 0, trusted = 0;
    };
    Counts counts() const;  // on the executor only

private:
    std::shared_ptr<ServerCore> core_;  // shared with the connections
};

}  // namespace pddll::host::http
