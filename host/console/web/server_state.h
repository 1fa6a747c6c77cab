// What one console server and its event streams share: its options, its
// strand, the guard and routes, the event hub and the open streams. It is
// the handler of the server's HTTP part (http/server.h); the connections and
// streams keep it alive (a shared_ptr) for as long as they run.
#pragma once

#include "devices/device_core.h"
#include "console/web/event_hub.h"
#include "console/web/request_guard.h"
#include "console/web/routes.h"
#include "console/web/server.h"
#include "http/handler.h"
#include "http/server.h"

#include <boost/beast/core/tcp_stream.hpp>

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pddll::host::console {

class EventStream;

struct ServerState : host::http::Handler, std::enable_shared_from_this<ServerState> {
    ServerState(boost::asio::io_context &context, devices::DeviceCore &core, ServerOptions theOptions, std::string token);

    // Every request: the guard, then a trusted place, then the routes.
    void handle(const Request &request, const host::http::RequestInfo &info, host::http::Respond respond) override;
    host::http::Response refusal(boost::beast::http::status status, std::string_view why) override;

    // The newest stream replaces the oldest beyond maxEventStreams (there is
    // one token, so one user's pages): a page that reconnects always gets its stream.
    void openEventStream(boost::beast::tcp_stream stream, std::optional<uint64_t> lastSeen);
    void closeEventStreams();

    boost::asio::io_context &io;
    devices::DeviceCore &core;
    const ServerOptions options;
    host::http::Executor strand;
    RequestGuard guard;
    Routes routes;
    EventHub hub;
    std::map<uint64_t, std::weak_ptr<EventStream>> streams;  // in the order they opened
    uint64_t lastStream = 0;
    std::string hostForUrl;
    uint16_t boundPort = 0;
    bool stopped = false;

    // The devices' events on their way to the hub: the devices' threads add
    // them here, and one turn of the strand publishes all that came since
    // the last, in order (a post to the strand per event cost each command
    // three posts and the contention on the strand's lock). The slots are
    // not freed per event: the strand hands `publishing` back, holding the
    // storage of the kept events the hub let go, for the devices' threads
    // to fill (beyond 1,024 slots, what a burst left goes).
    std::mutex arrivingMutex;
    std::vector<std::unique_ptr<ArrivingEvent>> arriving;  // the first arrivingCount are events, the rest storage; under arrivingMutex
    size_t arrivingCount = 0;             // under arrivingMutex
    bool publishPosted = false;           // under arrivingMutex
    std::vector<std::unique_ptr<ArrivingEvent>> publishing;  // the strand's
    void publishArrived();
};

}  // namespace pddll::host::console
