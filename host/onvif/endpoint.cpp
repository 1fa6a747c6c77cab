// The ONVIF endpoint's connections, guards and timed stops.
#include "onvif/endpoint.h"

#include "onvif/soap_request.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cctype>
#include <functional>
#include <map>
#include <optional>

namespace pddll::host::onvif {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Request = http::request<http::string_body>;

namespace {

constexpr size_t kMaxDrainBytes = 64 * 1024;  // read (and dropped) before closing on a refusal

struct Reply {
    unsigned status = 200;
    std::string body;
    bool allowHeader = false;  // 405: say which method is
};

Reply faultReply(const SoapFault &fault, unsigned status = 0) {
    return {status != 0 ? status : fault.httpStatus(), faultEnvelope(fault), false};
}

std::string lowercase(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// "application/soap+xml; charset=utf-8; action=..." -> "application/soap+xml"
std::string mediaType(std::string_view contentType) {
    std::string_view type = contentType.substr(0, contentType.find(';'));
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    return lowercase(type);
}

class SoapConnection;

}  // namespace

struct OnvifEndpoint::State : std::enable_shared_from_this<State> {
    State(asio::io_context &context, devices::DeviceCore &core, Credentials credentials, EndpointOptions theOptions)
        : options(std::move(theOptions)),
          strand(asio::make_strand(context)),
          acceptor(strand),
          retryTimer(strand),
          verifier(std::move(credentials), options.verifier),
          services(core, options.services) {}

    void accept();
    // `reply` is called on the strand, at once or once the services' answer came back.
    void answer(const Request &request, const tcp::endpoint &local, std::function<void(Reply)> reply);
    void scheduleStop(const ServiceAnswer::StopLater &stop);
    void closeAll();

    const EndpointOptions options;
    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    TokenVerifier verifier;
    OnvifServices services;
    uint16_t boundPort = 0;
    bool stopped = false;
    size_t serving = 0;   // connections that answer requests
    size_t refusing = 0;  // connections over the limit, answering a fault only
    std::map<const SoapConnection *, std::weak_ptr<SoapConnection>> connections;
    std::map<std::string, std::unique_ptr<asio::steady_timer>> stopTimers;  // one a profile at most
};

namespace {

// One connection: requests and responses (keep-alive) on the endpoint's strand.
class SoapConnection : public std::enable_shared_from_this<SoapConnection> {
public:
    SoapConnection(std::shared_ptr<OnvifEndpoint::State> endpoint, tcp::socket socket, bool overLimit)
        : endpoint_(std::move(endpoint)),
          options_(endpoint_->options),
          stream_(std::move(socket)),
          buffer_(options_.maxHeaderBytes + options_.maxBodyBytes + 1024),
          overLimit_(overLimit) {
        (overLimit_ ? endpoint_->refusing : endpoint_->serving) += 1;
    }

    ~SoapConnection() {
        (overLimit_ ? endpoint_->refusing : endpoint_->serving) -= 1;
        endpoint_->connections.erase(this);
    }

    void start() { readRequest(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(std::uint32_t(options_.maxHeaderBytes));
        parser_->body_limit(options_.maxBodyBytes);
        // The deadline covers the whole request: a sender that trickles bytes is cut off too.
        stream_.expires_after(options_.requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
    }

    void onRead(beast::error_code error) {
        if (closed_) return;
        if (error == http::error::body_limit) {
            return answerAndClose(faultReply(
                faults::invalidArgs("the request is over " + std::to_string(options_.maxBodyBytes) + " bytes"), 413));
        }
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            return answerAndClose(faultReply(faults::invalidArgs("the HTTP header is too large"), 431));
        }
        if (error && error.category() == http::make_error_code(http::error::bad_target).category() &&
            error != http::error::end_of_stream && error != http::error::partial_message) {
            return answerAndClose(faultReply(faults::notWellFormed("the HTTP request is malformed")));
        }
        if (error) return close();

        const Request request = parser_->release();
        if (overLimit_) {
            return answerAndClose(faultReply({SoapFault::receiver, {}, "too many connections: try again shortly"}, 503));
        }
        beast::error_code ignored;
        endpoint_->answer(request, stream_.socket().local_endpoint(ignored),
                          [self = shared_from_this(), version = request.version(), keepAlive = request.keep_alive()](Reply reply) {
                              if (!self->closed_) self->answer(reply, version, keepAlive);
                          });
    }

    void answerAndClose(const Reply &reply) { answer(reply, 11, false); }

    void answer(const Reply &reply, unsigned version, bool keepAlive) {
        response_.emplace(http::int_to_status(reply.status), version);
        auto &response = *response_;
        response.set(http::field::content_type, "application/soap+xml; charset=utf-8");
        response.set(http::field::cache_control, "no-store");
        response.set("X-Content-Type-Options", "nosniff");
        if (reply.allowHeader) response.set(http::field::allow, "POST");
        response.body() = reply.body;
        response.keep_alive(keepAlive);
        response.prepare_payload();
        stream_.expires_after(options_.writeTimeout);
        http::async_write(stream_, response, [self = shared_from_this()](beast::error_code error, size_t) {
            self->onWritten(error);
        });
    }

    void onWritten(beast::error_code error) {
        if (closed_) return;
        const bool keepAlive = response_->keep_alive();
        response_.reset();
        if (error) return close();
        if (keepAlive) return readRequest();
        lingeringClose();
    }

    // Closing at once could reset the connection while the client still
    // sends, and lose the answer it has not read yet: drain a little first.
    void lingeringClose() {
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
        stream_.expires_after(std::chrono::seconds(2));
        drain();
    }

    void drain() {
        stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, size_t n) {
            self->drained_ += n;
            if (error || self->drained_ > kMaxDrainBytes) return self->close();
            self->drain();
        });
    }

    std::shared_ptr<OnvifEndpoint::State> endpoint_;
    const EndpointOptions &options_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    char scratch_[512];
    size_t drained_ = 0;
    const bool overLimit_;
    bool closed_ = false;
};

}  // namespace

void OnvifEndpoint::State::accept() {
    acceptor.async_accept(strand, [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
        if (self->stopped || error == asio::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, say: try again shortly rather than spin.
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](beast::error_code) { if (!self->stopped) self->accept(); });
            return;
        }
        const bool overLimit = self->serving >= self->options.maxConnections;
        if (overLimit && self->refusing >= self->options.maxConnections) {
            beast::error_code ignored;
            socket.close(ignored);
        } else {
            auto connection = std::make_shared<SoapConnection>(self, std::move(socket), overLimit);
            self->connections[connection.get()] = connection;
            connection->start();
        }
        self->accept();
    });
}

void OnvifEndpoint::State::answer(const Request &request, const tcp::endpoint &local, std::function<void(Reply)> reply) {
    const std::string_view target = request.target();
    const std::string_view path = target.substr(0, target.find('?'));
    if (!OnvifServices::isServicePath(path)) {
        return reply(faultReply(faults::actionNotSupported("no service at this path: the device service is at /onvif/device_service"), 404));
    }
    if (request.method() != http::verb::post) {
        Reply refused = faultReply({SoapFault::sender, {}, "SOAP requests are POSTs"}, 405);
        refused.allowHeader = true;
        return reply(refused);
    }
    if (mediaType(request[http::field::content_type]) != "application/soap+xml") {
        return reply(faultReply({SoapFault::sender, {}, "the content type must be application/soap+xml (SOAP 1.2)"}, 415));
    }
    const RequestRead read = readSoapRequest(request.body(), options.maxBodyBytes);
    if (!read.request) return reply(faultReply(read.fault));
    const SoapRequest &soap = *read.request;
    if (!OnvifServices::needsNoCredentials(soap)) {
        if (auto fault = verifier.verify(soap.usernameToken, Clock::now())) return reply(faultReply(*fault));
    }
    const std::string host = local.address().is_v6() ? "[" + local.address().to_string() + "]" : local.address().to_string();
    // The answer may come from a device's worker: back onto the strand with it.
    services.answer(soap, "http://" + host + ":" + std::to_string(boundPort),
                    [weak = weak_from_this(), reply = std::move(reply)](ServiceAnswer served) mutable {
                        const auto self = weak.lock();
                        if (!self) return;
                        asio::post(self->strand, [self, reply = std::move(reply), served = std::move(served)]() mutable {
                            if (served.stopLater && !self->stopped) self->scheduleStop(*served.stopLater);
                            reply({served.httpStatus, std::move(served.envelope), false});
                        });
                    });
}

void OnvifEndpoint::State::scheduleStop(const ServiceAnswer::StopLater &stop) {
    auto &timer = stopTimers[stop.profileToken];
    if (!timer) timer = std::make_unique<asio::steady_timer>(strand);
    timer->expires_after(stop.after);  // cancels the stop of the move this one replaced
    timer->async_wait([weak = weak_from_this(), stop](beast::error_code error) {
        auto self = weak.lock();
        if (error || !self || self->stopped) return;
        self->services.timedStop(stop.profileToken, stop.moveNumber);
    });
}

void OnvifEndpoint::State::closeAll() {
    stopped = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    for (auto &[profile, timer] : stopTimers) timer->cancel();
    for (auto &[key, weak] : std::map(connections)) {
        if (auto connection = weak.lock()) connection->close();
    }
}

OnvifEndpoint::OnvifEndpoint(asio::io_context &io, devices::DeviceCore &core, Credentials credentials, EndpointOptions options)
    : state_(std::make_shared<State>(io, core, std::move(credentials), std::move(options))) {}

OnvifEndpoint::~OnvifEndpoint() { stop(); }

void OnvifEndpoint::start() {
    const tcp::endpoint where(asio::ip::make_address(state_->options.address), state_->options.port);
    state_->acceptor.open(where.protocol());
    state_->acceptor.set_option(tcp::acceptor::reuse_address(true));
    state_->acceptor.bind(where);
    state_->acceptor.listen();
    state_->boundPort = state_->acceptor.local_endpoint().port();
    state_->accept();
}

void OnvifEndpoint::stop() {
    asio::dispatch(state_->strand, [state = state_] {
        if (!state->stopped) state->closeAll();
    });
}

uint16_t OnvifEndpoint::port() const { return state_->boundPort; }

std::string OnvifEndpoint::deviceServiceUrl() const {
    const auto address = asio::ip::make_address(state_->options.address);
    const std::string host = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    return "http://" + host + ":" + std::to_string(state_->boundPort) + kDeviceServicePath;
}

}  // namespace pddll::host::onvif
