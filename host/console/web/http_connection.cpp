// One HTTP connection of the console: requests in, responses out.
#include "console/web/http_connection.h"

#include "console/web/event_stream.h"
#include "console/web/http_text.h"

#include <boost/asio/post.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <charconv>

namespace pddll::host::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxDrainBytes = 64 * 1024;  // read (and dropped) before closing on a refusal

bool isParseError(const beast::error_code &error) {
    return error.category() == http::make_error_code(http::error::bad_target).category();
}

// The Last-Event-ID a reconnecting browser names, when it is a number.
std::optional<uint64_t> lastEventId(const Request &request) {
    const auto field = request.find("Last-Event-ID");
    if (field == request.end()) return std::nullopt;
    const std::string_view text = trimmed(field->value());
    uint64_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

}  // namespace

HttpConnection::HttpConnection(std::shared_ptr<ServerState> server, tcp::socket socket)
    : server_(std::move(server)),
      options_(server_->options),
      stream_(std::move(socket)),
      buffer_(options_.maxHeaderBytes + options_.maxBodyBytes + 1024),
      deadline_(server_->strand) {}

HttpConnection::~HttpConnection() {
    if (!handedOver_) server_->connections.release(id_);
}

void HttpConnection::start() {
    const std::weak_ptr<HttpConnection> weak = weak_from_this();
    id_ = server_->connections.open(
        ConnectionManager::Kind::pending,
        [weak] {
            if (auto self = weak.lock()) self->close();
        },
        [weak] {
            const auto self = weak.lock();
            return !self || self->silent();
        });
    readRequest();
}

bool HttpConnection::silent() const {
    if (buffer_.size() > 0 || (parser_ && parser_->got_some())) return false;
    beast::error_code error;
    const size_t waiting = stream_.socket().available(error);
    return error || waiting == 0;
}

void HttpConnection::close() {
    if (closed_) return;
    closed_ = true;
    if (!handedOver_) server_->connections.closing(id_);
    deadline_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

void HttpConnection::readRequest() {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(options_.maxHeaderBytes));
    parser_->body_limit(options_.maxBodyBytes);
    // Beast's own timeout would close the socket: this one leaves it open for the 408.
    stream_.expires_never();
    reading_ = true;
    deadline_.expires_after(pending() ? options_.headerTimeout
                                      : std::chrono::duration_cast<std::chrono::milliseconds>(options_.requestTimeout));
    deadline_.async_wait([self = shared_from_this()](beast::error_code error) { self->onDeadline(error); });
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
}

void HttpConnection::onDeadline(beast::error_code error) {
    if (error || closed_ || !reading_) return;
    timedOut_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // the read ends with operation_aborted
}

void HttpConnection::onRead(beast::error_code error) {
    reading_ = false;
    deadline_.cancel();
    if (closed_) return;
    if (timedOut_) return answerAndClose(refusal(http::status::request_timeout, "no whole request in time"));
    if (error == http::error::body_limit) return answerAndClose(refusal(http::status::payload_too_large, "the body is too large"));
    if (error == http::error::header_limit || error == http::error::buffer_overflow) {
        return answerAndClose(refusal(http::status::request_header_fields_too_large, "the header is too large"));
    }
    if (error && error != http::error::end_of_stream && isParseError(error)) {
        return answerAndClose(refusal(http::status::bad_request, "malformed request"));
    }
    if (error) return close();

    const Request request = parser_->release();
    // A refusal closes the connection: a peer without the token keeps no place.
    if (auto refused = server_->guard.refuse(request)) return answer(std::move(*refused), request.version(), false);
    if (pending()) {
        if (server_->connections.count(ConnectionManager::Kind::serving) >= options_.maxConnections) {
            return answerAndClose(refusal(http::status::service_unavailable, "too many connections"));
        }
        shownToken_ = true;
        server_->connections.setKind(id_, ConnectionManager::Kind::serving);
    }
    // The routes may answer later, from another thread (a command's
    // outcome): the answer comes back to the strand. Nothing more is read
    // of this connection until then.
    auto kept = std::make_shared<Request>(request);
    server_->routes.route(*kept, [self = shared_from_this(), kept](Reply reply) {
        asio::post(self->server_->strand, [self, kept, reply = std::move(reply)]() mutable {
            if (self->closed_) return;
            if (reply.eventStream) return self->turnIntoEventStream(*kept);
            self->answer(std::move(reply), kept->version(), kept->keep_alive());
        });
    });
}

void HttpConnection::answerAndClose(Reply reply) { answer(std::move(reply), 11, false); }

void HttpConnection::answer(Reply reply, unsigned version, bool keepAlive) {
    response_.emplace(reply.status, version);
    auto &response = *response_;
    response.set(http::field::content_type, reply.contentType);
    response.set(http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    if (reply.contentType.rfind("text/html", 0) != 0) response.set("Content-Security-Policy", "default-src 'none'");
    for (auto &[field, value] : reply.fields) response.set(field, value);
    response.body() = std::move(reply.body);
    response.keep_alive(keepAlive);
    response.prepare_payload();
    stream_.expires_after(options_.writeTimeout);
    http::async_write(stream_, response, [self = shared_from_this()](beast::error_code error, size_t) {
        self->onWritten(error);
    });
}

void HttpConnection::onWritten(beast::error_code error) {
    if (closed_) return;
    const bool keepAlive = response_->keep_alive();
    response_.reset();
    if (error) return close();
    if (keepAlive) return readRequest();
    lingeringClose();
}

// Closing at once could reset the connection while the client still sends,
// and lose the answer it has not read yet: drain a little first.
void HttpConnection::lingeringClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
}

void HttpConnection::drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, size_t n) {
        self->drained_ += n;
        if (error || self->drained_ > kMaxDrainBytes) return self->close();
        self->drain();
    });
}

void HttpConnection::turnIntoEventStream(const Request &request) {
    handedOver_ = true;
    deadline_.cancel();
    stream_.expires_never();
    auto events = std::make_shared<EventStream>(server_, std::move(stream_), id_);
    events->start(lastEventId(request));
}

}  // namespace pddll::host::console
