// One event stream: the rest of an HTTP connection that asked for
// /api/events, carrying the core's events as server-sent events until the
// browser leaves, falls too far behind, or the server stops. Runs on the
// server's strand.
#pragma once

#include "console/web/connection_manager.h"
#include "console/web/server_state.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

namespace pddll::host::console {

class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    // Takes over the connection's socket and its place among the server's connections.
    EventStream(std::shared_ptr<ServerState> server, boost::beast::tcp_stream stream, ConnectionManager::Id id);
    ~EventStream();

    // Answers the request and replays what the browser missed after `lastSeen`.
    void start(std::optional<uint64_t> lastSeen);
    void close();

private:
    void watchForHangUp();
    void schedulePing();
    void enqueue(std::string frame);
    void writeNext();

    std::shared_ptr<ServerState> server_;
    const ServerOptions &options_;
    boost::beast::tcp_stream stream_;
    boost::asio::steady_timer pingTimer_;
    const ConnectionManager::Id id_;
    char scratch_[512];
    bool closed_ = false;
    bool subscribed_ = false;
    bool writing_ = false;
    uint64_t subscription_ = 0;
    std::deque<std::string> pending_;
};

}  // namespace pddll::host::console
