// One HTTP connection: requests in, answers out, one at a time.
#include "http/connection.h"

#include "http/addresses.h"
#include "http/gate.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <cctype>
#include <stdexcept>
#include <vector>

namespace pddll::host::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kMaxDrainBytes = 64 * 1024;             // read (and dropped) before closing after a refusal
constexpr std::chrono::seconds kLingerTime{2};
constexpr size_t kReadChunk = 4096;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";

std::atomic<uint64_t> connectionsNumbered{0};

// "100-continue", any case, as the only expectation.
bool expectsContinue(const Request &header) {
    const std::string_view value = header[bhttp::field::expect];
    return beast::iequals(value, "100-continue");
}

bool isParseError(const beast::error_code &error) {
    return error.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
           error != bhttp::error::end_of_stream && error != bhttp::error::partial_message;
}

// The transfer codings named, lower case, in order.
std::vector<std::string> transferCodings(const Request &header) {
    std::vector<std::string> codings;
    const auto [first, last] = header.equal_range(bhttp::field::transfer_encoding);
    for (auto field = first; field != last; ++field) {
        const std::string_view value = field->value();
        size_t start = 0;
        while (start <= value.size()) {
            const size_t comma = std::min(value.find(',', start), value.size());
            std::string coding;
            for (char c : value.substr(start, comma - start)) {
                if (c != ' ' && c != '\t') coding += char(std::tolower(static_cast<unsigned char>(c)));
            }
            if (!coding.empty()) codings.push_back(std::move(coding));
            start = comma + 1;
        }
    }
    return codings;
}

}  // namespace

// ------------------------------------------------------------------ Respond

Respond::Respond(std::weak_ptr<Connection> connection, std::shared_ptr<Gate> gate, uint64_t exchange)
    : connection_(std::move(connection)), gate_(std::move(gate)), exchange_(exchange) {}

// The connection is locked only within the gate, and its one reference moved
// into the handler posted: this thread never ends up its last owner.
void Respond::operator()(Response response, After after) const {
    gate_->pass([&] {
        std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return;
        connection->posting(exchange_);
        const Executor executor = connection->executor();
        asio::post(executor, [connection = std::move(connection), exchange = exchange_, response = std::move(response),
                              after]() mutable { connection->deliver(exchange, std::move(response), after); });
    });
}

bool Respond::trust() const {
    const std::shared_ptr<Connection> connection = connection_.lock();
    if (!connection) return false;
    if (!connection->executor().running_in_this_thread()) {
        throw std::logic_error("Respond::trust() is called within handle(), on the connection's executor");
    }
    return connection->trust(exchange_);
}

void Respond::takeOver(std::function<void(beast::tcp_stream)> take) const {
    gate_->pass([&] {
        std::shared_ptr<Connection> connection = connection_.lock();
        if (!connection) return;
        connection->posting(exchange_);
        const Executor executor = connection->executor();
        asio::post(executor, [connection = std::move(connection), exchange = exchange_, take = std::move(take)] {
            connection->handOver(exchange, take);
        });
    });
}

// --------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<ServerCore> server, tcp::socket socket, Executor executor)
    : server_(std::move(server)),
      executor_(std::move(executor)),
      options_(server_->options),
      stream_(std::move(socket)),
      buffer_(options_.maxHeaderBytes + options_.maxBodyBytes + 1024),
      deadline_(executor_),
      outstanding_(executor_),
      quietSince_(std::chrono::steady_clock::now()) {}

Connection::~Connection() { server_->pools.leave(*this); }

void Connection::start() {
    // Accepted as the server stopped: on a strand of its own, its start came after the pools were closed.
    if (server_->stopped) return close();
    server_->pools.admit(*this);
    readRequest();
}

void Connection::close() {
    if (closed_) return;
    closed_ = true;
    phase_ = Phase::done;
    server_->pools.leave(*this);
    deadline_.cancel();
    outstanding_.cancel();
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
}

void Connection::evict(const std::function<void()> &closed) {
    // The pools may evict from another connection's strand: this one then
    // closes on its own, unless it is already going.
    if (executor_.running_in_this_thread() || executor_.get_inner_executor().context().stopped()) {
        close();
        if (closed) closed();
        return;
    }
    asio::post(executor_, [weak = weak_from_this(), closed] {
        if (auto self = weak.lock()) self->close();
        if (closed) closed();
    });
}

bool Connection::waitingInSocket() const {
    // The socket is not closed while the pools may ask: it leaves them first.
    beast::error_code error;
    const size_t waiting = stream_.socket().available(error);
    return !error && waiting > 0;
}

bool Connection::received() const { return receivedSome_ || waitingInSocket(); }

PoolMember::Activity Connection::activity() const {
    switch (phase_.load()) {
    case Phase::reading: return received() ? Activity::receiving : Activity::quiet;
    case Phase::answering:
    case Phase::writing: return Activity::busy;
    case Phase::lingering:
    case Phase::done: break;
    }
    return Activity::quiet;
}

void Connection::readRequest() {
    parser_.emplace();
    parser_->header_limit(std::uint32_t(options_.maxHeaderBytes));
    parser_->body_limit(options_.maxBodyBytes);
    phase_ = Phase::reading;
    timedOut_ = false;
    quietSince_ = std::chrono::steady_clock::now();
    version_ = 11;
    // Beast's own timeout would close the socket: this one leaves it open for the 408.
    stream_.expires_never();
    deadline_.expires_after(trusted_ ? options_.requestTimeout : options_.headerTimeout);
    deadline_.async_wait([self = shared_from_this()](beast::error_code error) { self->onDeadline(error); });
    receivedSome_ = buffer_.size() > 0;  // the start of a next request, read with the last
    readHeader();
}

// The header read from the socket here, not by Beast's read, so that the
// pools can tell a connection that sent some of it from one that sent
// nothing: Beast's read completes only with the whole header.
void Connection::readHeader() {
    beast::error_code error;
    if (buffer_.size() > 0) {
        buffer_.consume(parser_->put(buffer_.data(), error));
        if (error == bhttp::error::need_more) error = {};
        if (error) return onReadFailed(error);
        if (parser_->is_header_done()) return onHeader({});
    }
    const size_t room = buffer_.max_size() - buffer_.size();
    if (room == 0) return onReadFailed(bhttp::error::buffer_overflow);
    stream_.async_read_some(buffer_.prepare(std::min(room, kReadChunk)),
                            [self = shared_from_this()](beast::error_code failed, size_t n) { self->onHeaderPart(failed, n); });
}

void Connection::onHeaderPart(beast::error_code error, size_t n) {
    if (closed_) return;
    buffer_.commit(n);
    if (n > 0) receivedSome_ = true;
    if (error == asio::error::eof) {
        // As Beast's read says it: nothing of a request, or a request cut short.
        error = (buffer_.size() > 0 || parser_->got_some()) ? beast::error_code(bhttp::error::partial_message)
                                                             : beast::error_code(bhttp::error::end_of_stream);
    }
    if (error) return onReadFailed(error);
    readHeader();
}

void Connection::onDeadline(beast::error_code error) {
    if (error || closed_ || phase_ != Phase::reading) return;
    timedOut_ = true;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // the read ends with operation_aborted
}

void Connection::onHeader(beast::error_code error) {
    if (closed_) return;
    if (error) return onReadFailed(error);
    const Request &header = parser_->get();
    version_ = header.version();
    // A body framed by a coding not understood would be read as the next request.
    const std::vector<std::string> codings = transferCodings(header);
    if (!codings.empty() || header.count(bhttp::field::transfer_encoding) > 0) {
        if (codings.empty() || codings.back() != "chunked") {
            return refuse(bhttp::status::bad_request, "the body's length cannot be told: the last transfer coding must be chunked");
        }
        if (codings.size() > 1) return refuse(bhttp::status::not_implemented, "no transfer coding but chunked is understood");
        if (header.count(bhttp::field::content_length) > 0) {
            return refuse(bhttp::status::bad_request, "both Content-Length and Transfer-Encoding are given");
        }
    }
    if (parser_->is_done()) return onRequest({});
    // A client that waits for leave to send its body (curl does, a second,
    // for a body over 1 KiB) gets it at once, unless the body is already here.
    if (version_ >= 11 && expectsContinue(header) && buffer_.size() == 0) {
        return asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                                 [self = shared_from_this()](beast::error_code failed, size_t) {
                                     if (self->closed_) return;
                                     if (failed) return self->close();
                                     self->readBody();
                                 });
    }
    readBody();
}

void Connection::readBody() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code failed, size_t) { self->onRequest(failed); });
}

void Connection::onReadFailed(beast::error_code error) {
    if (timedOut_) {
        // A trusted client's idle keep-alive ends quietly; a request that did not come whole is answered.
        if (trusted_ && !received()) return close();
        return refuse(bhttp::status::request_timeout, "no whole request in time");
    }
    if (error == bhttp::error::body_limit) return refuse(bhttp::status::payload_too_large, "the body is too large");
    if (error == bhttp::error::header_limit || error == bhttp::error::buffer_overflow) {
        return refuse(bhttp::status::request_header_fields_too_large, "the header is too large");
    }
    if (isParseError(error)) return refuse(bhttp::status::bad_request, "malformed request");
    close();
}

void Connection::onRequest(beast::error_code error) {
    if (closed_) return;
    if (error) return onReadFailed(error);
    deadline_.cancel();
    phase_ = Phase::answering;
    const uint64_t exchange = ++exchange_;
    const Request request = parser_->release();
    version_ = request.version();
    keepAliveAsked_ = request.keep_alive();
    if (!addresses_) {
        beast::error_code ignored;
        addresses_.emplace();
        addresses_->local = plainEndpoint(stream_.socket().local_endpoint(ignored));
        addresses_->remote = plainEndpoint(stream_.socket().remote_endpoint(ignored));
        addresses_->connection = ++connectionsNumbered;
    }
    RequestInfo info = *addresses_;
    info.trusted = trusted_;
    server_->handler->handle(request, info, Respond(weak_from_this(), server_->answers, exchange));
    // An answer given within handle(), or already by another thread, is on
    // its way in a handler that holds this connection; else the loop holds it
    // until the answer comes.
    if (phase_ == Phase::answering && exchange == exchange_ && posted_ != exchange) holdWhileAnswering();
}

void Connection::holdWhileAnswering() {
    outstanding_.expires_at(asio::steady_timer::time_point::max());
    outstanding_.async_wait([self = shared_from_this()](beast::error_code) {});
}

void Connection::refuse(bhttp::status status, std::string_view why) {
    deadline_.cancel();
    ++exchange_;  // an answer still outstanding is no longer wanted
    phase_ = Phase::answering;
    write(server_->handler->refusal(status, why), false);
}

void Connection::deliver(uint64_t exchange, Response response, After after) {
    if (closed_ || phase_ != Phase::answering || exchange != exchange_) return;
    write(std::move(response), keepAliveAsked_ && after == After::keepAlive && !server_->stopped);
}

bool Connection::trust(uint64_t exchange) {
    if (closed_ || phase_ != Phase::answering || exchange != exchange_) return false;
    if (trusted_) return true;
    if (server_->pools.promote(*this)) {
        trusted_ = true;
        return true;
    }
    refuse(bhttp::status::service_unavailable, "too many connections: try again shortly");
    return false;
}

void Connection::handOver(uint64_t exchange, const std::function<void(beast::tcp_stream)> &take) {
    if (closed_ || phase_ != Phase::answering || exchange != exchange_) return;
    closed_ = true;
    phase_ = Phase::done;
    server_->pools.leave(*this);
    deadline_.cancel();
    outstanding_.cancel();
    stream_.expires_never();
    beast::error_code ignored;
    stream_.socket().non_blocking(false, ignored);  // as accepted: its answers were written here at once
    take(std::move(stream_));
}

void Connection::write(Response response, bool keepAlive) {
    phase_ = Phase::writing;
    outstanding_.cancel();  // answered: what comes next (the write, the next read, the lingering close) holds it
    response_.emplace(std::move(response));
    response_->version(version_);
    response_->keep_alive(keepAlive);
    response_->prepare_payload();
    serializer_.emplace(*response_);
    // Most answers fit what the socket takes at once: written here, without
    // the asynchronous write's chain of operations and its timer; what the
    // socket does not take goes on asynchronously, under the write deadline.
    beast::error_code error;
    tcp::socket &socket = stream_.socket();
    if (!socket.non_blocking()) socket.non_blocking(true, error);  // once: each setting is a system call
    while (!error && !serializer_->is_done()) bhttp::write_some(socket, *serializer_, error);
    if (serializer_->is_done() || (error != asio::error::would_block && error != asio::error::try_again)) {
        return onWritten(error, keepAlive);
    }
    stream_.expires_after(options_.writeTimeout);
    bhttp::async_write(stream_, *serializer_, [self = shared_from_this(), keepAlive](beast::error_code failed, size_t) {
        self->onWritten(failed, keepAlive);
    });
}

void Connection::onWritten(beast::error_code error, bool keepAlive) {
    serializer_.reset();  // it refers to the response
    response_.reset();
    if (closed_) return;
    if (error) return close();
    if (keepAlive) return readRequest();
    lingeringClose();
}

// Closing at once could reset the connection while the client still sends,
// and lose the answer it has not read yet: drain a little first. The place
// in the pool is free already.
void Connection::lingeringClose() {
    phase_ = Phase::lingering;
    server_->pools.retire(*this);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLingerTime);
    drain();
}

void Connection::drain() {
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, size_t n) {
        self->drained_ += n;
        if (error || self->closed_ || self->drained_ > kMaxDrainBytes) return self->close();
        self->drain();
    });
}

}  // namespace pddll::host::http
