// One event stream: the socket of an HTTP connection that asked for
// /api/events, carrying the core's events as server-sent events until the
// browser leaves, stops reading for writeTimeout, is replaced by a newer
// stream, or the server stops. What it falls behind by is the hub's to
// bound (event_hub.h). Runs on the server's strand.
#pragma once

#include "console/web/server_state.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/tcp_stream.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::console {

class EventStream : public std::enable_shared_from_this<EventStream> {
public:
    EventStream(std::shared_ptr<ServerState> server, boost::beast::tcp_stream stream, uint64_t id);
    ~EventStream();

    // Answers the request and replays what the browser missed after `lastSeen`.
    void start(std::optional<uint64_t> lastSeen);
    void close();

private:
    void watchForHangUp();
    void schedulePing();
    void writeNext();

    std::shared_ptr<ServerState> server_;
    const ServerOptions &options_;
    boost::beast::tcp_stream stream_;
    boost::asio::steady_timer pingTimer_;
    const uint64_t id_;
    char scratch_[512];
    std::vector<Frame> writing_;  // the frames on their way, shared with the hub and the other streams
    std::vector<boost::asio::const_buffer> buffers_;  // their texts
    bool headSent_ = false;
    bool pingDue_ = false;
    bool busy_ = false;
    bool closed_ = false;
    bool subscribed_ = false;
    uint64_t subscription_ = 0;
};

}  // namespace pddll::host::console
