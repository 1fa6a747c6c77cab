// One event stream: the core's events to one browser, as server-sent events.
#include "console/web/event_stream.h"

#include <boost/asio/write.hpp>

namespace pddll::host::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

EventStream::EventStream(std::shared_ptr<ServerState> server, beast::tcp_stream stream, ConnectionManager::Id id)
    : server_(std::move(server)), options_(server_->options), stream_(std::move(stream)), pingTimer_(server_->strand), id_(id) {}

EventStream::~EventStream() { server_->connections.release(id_); }

void EventStream::start(std::optional<uint64_t> lastSeen) {
    auto &connections = server_->connections;
    connections.handOver(id_, [weak = weak_from_this()] {
        if (auto self = weak.lock()) self->close();
    });
    // The newest stream replaces the oldest: a page that reconnects, or the
    // one just opened, always gets its stream.
    while (connections.count(ConnectionManager::Kind::stream) >= options_.maxEventStreams &&
           connections.closeOldest(ConnectionManager::Kind::stream)) {
    }
    connections.setKind(id_, ConnectionManager::Kind::stream);
    enqueue(
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: text/event-stream; charset=utf-8\r\n"
        "Cache-Control: no-store\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Connection: close\r\n"
        "\r\n"
        "retry: 2000\n\n");
    subscription_ = server_->hub.subscribe(
        [weak = weak_from_this()](const std::string &frame) {
            if (auto self = weak.lock()) self->enqueue(frame);
        },
        lastSeen);
    subscribed_ = true;
    watchForHangUp();
    schedulePing();
}

void EventStream::close() {
    if (closed_) return;
    closed_ = true;
    server_->connections.closing(id_);
    if (subscribed_) server_->hub.unsubscribe(subscription_);
    pingTimer_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

// The client sends nothing more; a read completes only when it leaves.
void EventStream::watchForHangUp() {
    stream_.socket().async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, size_t) {
        if (error) return self->close();
        self->watchForHangUp();
    });
}

void EventStream::schedulePing() {
    pingTimer_.expires_after(options_.pingInterval);
    pingTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
        if (error || self->closed_) return;
        if (self->pending_.empty()) self->enqueue(": ping\n\n");
        self->schedulePing();
    });
}

void EventStream::enqueue(std::string frame) {
    if (closed_) return;
    if (pending_.size() >= options_.maxPendingEvents) return close();  // the browser reconnects
    pending_.push_back(std::move(frame));
    if (!writing_) writeNext();
}

void EventStream::writeNext() {
    writing_ = true;
    stream_.expires_after(options_.writeTimeout);
    asio::async_write(stream_, asio::buffer(pending_.front()), [self = shared_from_this()](beast::error_code error, size_t) {
        self->writing_ = false;
        if (error || self->closed_) return self->close();
        self->pending_.pop_front();
        if (!self->pending_.empty()) self->writeNext();
    });
}

}  // namespace pddll::host::console
