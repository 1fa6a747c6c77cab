// One event stream: the core's events to one browser, as server-sent events.
#include "console/web/event_stream.h"

#include <boost/asio/write.hpp>

#include <string_view>

namespace pddll::host::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kStreamHead =
    "HTTP/1.1 200 OK\r\n"
    "Content-Type: text/event-stream; charset=utf-8\r\n"
    "Cache-Control: no-store\r\n"
    "X-Content-Type-Options: nosniff\r\n"
    "Connection: close\r\n"
    "\r\n"
    "retry: 2000\n\n";

constexpr size_t kFramesAWrite = 64;
constexpr size_t kBytesAWrite = 64 * 1024;

}  // namespace

EventStream::EventStream(std::shared_ptr<ServerState> server, beast::tcp_stream stream, uint64_t id)
    : server_(std::move(server)), options_(server_->options), stream_(std::move(stream)), pingTimer_(server_->strand), id_(id) {}

EventStream::~EventStream() { server_->streams.erase(id_); }

void EventStream::start(std::optional<uint64_t> lastSeen) {
    subscription_ = server_->hub.subscribe(
        [weak = weak_from_this()] {
            if (auto self = weak.lock()) self->writeNext();
        },
        lastSeen);
    subscribed_ = true;
    writeNext();
    watchForHangUp();
    schedulePing();
}

void EventStream::close() {
    if (closed_) return;
    closed_ = true;
    server_->streams.erase(id_);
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
        if (!self->busy_) {
            self->pingDue_ = true;
            self->writeNext();
        }
        self->schedulePing();
    });
}

void EventStream::writeNext() {
    if (busy_ || closed_) return;
    writing_.clear();
    buffers_.clear();
    size_t bytes = 0;
    const auto add = [&](Frame frame) {
        bytes += frame.text().size();
        buffers_.emplace_back(frame.text().data(), frame.text().size());
        writing_.push_back(std::move(frame));
    };
    if (!headSent_) {
        headSent_ = true;
        add(Frame::literal(kStreamHead));
    }
    // What waits goes in one write, within a bound: a stream that is behind
    // costs a write a batch, not one a frame.
    while (writing_.size() < kFramesAWrite && bytes < kBytesAWrite) {
        auto frame = server_->hub.take(subscription_);
        if (!frame) break;
        add(std::move(*frame));
    }
    if (writing_.empty() && pingDue_) add(Frame::literal(": ping\n\n"));
    if (writing_.empty()) return;
    pingDue_ = false;
    busy_ = true;
    // A reader that takes no byte for this long is dropped.
    stream_.expires_after(options_.writeTimeout);
    asio::async_write(stream_, buffers_, [self = shared_from_this()](beast::error_code error, size_t) {
        self->busy_ = false;
        if (error || self->closed_) return self->close();
        self->writeNext();
    });
}

}  // namespace pddll::host::console
