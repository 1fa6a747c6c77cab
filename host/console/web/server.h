// The browser console's HTTP server: the page, a small JSON API over the
// device core, and a live stream of the core's events (server-sent events);
// the routes are in routes.h. Its connections are the HTTP part's; one that
// asks for the events turns into an event stream (event_stream.h).
//
// Every request must carry the start-up token: "Authorization: Bearer T",
// or (for what a browser loads by URL: the page and the event stream) the
// query parameter token=T. The Host header must name this server, an Origin
// must be its own, and POSTs must be application/json: a page of another site
// can then neither read nor drive the console. Sizes are bounded; every
// refusal is a 4xx with {"error": "..."}, reaches no device, and
// closes its connection.
//
// Connections are the HTTP part's (http/server.h), with pools of their own
// for this server, so that no local process can lock the console out:
//  - pending: accepted, no request through the guard yet. Each must send a
//    whole request within headerTimeout (else 408 and closed; trickling
//    bytes does not help); when the pool is full, a newcomer takes the place
//    of the oldest pending one that has sent nothing, else of the oldest
//    still sending.
//  - trusted: connections whose request passed the guard with the token;
//    when full, the one idle the longest is closed for a newcomer, and only
//    when none is idle is a request answered 503 (reaching no device).
//  - stream: event streams; beyond maxEventStreams the newest replaces the
//    oldest (there is one token, so one user's pages), and a reconnecting
//    page always gets its stream. Each stream's queue is fair between the
//    devices: one that floods loses its own events, with a count
//    ({"type":"dropped",...}), never another device's.
//
// Runs on the caller's io_context, and any number of threads may run it:
// each connection has a strand of its own, on which its requests are
// guarded, routed and given to the core (the core is called from several
// threads at once), and the event streams and their hub keep to the
// server's strand.
#pragma once

#include "devices/bounds.h"
#include "devices/device_core.h"
#include "console/web/device_json.h"
#include "console/web/listen_address.h"
#include "http/server.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pddll::host::console {

struct ServerState;

// The longest body a request may have: a command whose two texts (an event's
// name and value) are each at their longest and every byte escaped as
// JSON's \" or \\, and room for the rest of its fields.
inline constexpr size_t kMaxRequestBodyBytes = 2 * 2 * devices::kMaxEventTextBytes + 1024;

// The connections' limits (http/server.h) as the console has them: 32
// trusted connections (that showed the token), 64 pending, a 5 s deadline
// for a pending connection's whole request, 30 s for a later one or an idle
// keep-alive and for a write, 8 KiB of header (431) and kMaxRequestBodyBytes
// of body (413).
struct ServerOptions : host::http::ConnectionLimits {
    ServerOptions() { maxBodyBytes = kMaxRequestBodyBytes; }
    ListenAddress listen;                 // loopback unless told otherwise
    // The access token; empty: a fresh one (makeAccessToken).
    std::string token;
    // Names besides the listen address and localhost that a request's Host
    // may give (a wildcard listen takes every address of this machine too).
    std::vector<std::string> hostNames;
    size_t maxEventStreams = 8;           // beyond this the newest replaces the oldest
    std::chrono::seconds pingInterval{15};    // keeps event streams (and the check for dead ones) going
    size_t eventHistory = 256;            // events replayed to a page that (re)connects
    // A request that asks to wait for its command's outcome gets 504 after this.
    std::chrono::milliseconds outcomeWait{15000};
    size_t maxPendingEvents = 1024;       // a stream further behind loses the floodiest device's oldest events
    // The loops the connections are dealt to, a thread each (see
    // http::ServerOptions::connectionLoops); empty: the server's io_context.
    std::vector<boost::asio::io_context *> connectionLoops;
    // What the page is told of each device beyond the core: its Home, its camera's snapshot.
    DeviceExtrasById devices;
};

class Server {
public:
    Server(boost::asio::io_context &io, devices::DeviceCore &core, ServerOptions options = {});
    ~Server();
    Server(const Server &) = delete;
    Server &operator=(const Server &) = delete;

    // Binds the address and starts keeping the core's events, accepting
    // nothing yet: a busy address fails before anything else starts. Throws
    // boost::system::system_error when the address cannot be bound.
    void bind();
    // Binds, if not yet done, and starts accepting.
    void start();
    // Stops accepting and closes every connection; io_context::run() then
    // returns once nothing else of the caller's is pending.
    void stop();

    uint16_t port() const;  // the bound port (useful with port 0)
    // "http://127.0.0.1:8080/?token=..." -- contains the secret: print it once.
    std::string pageUrl() const;
    const std::string &token() const;

private:
    std::shared_ptr<ServerState> state_;  // the connections' handler, shared with them
    std::unique_ptr<host::http::Server> http_;
};

}  // namespace pddll::host::console
