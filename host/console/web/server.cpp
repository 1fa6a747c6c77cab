#include "console/web/server.h"

#include "console/web/access_token.h"
#include "console/web/command_request.h"
#include "console/web/event_hub.h"
#include "console/web/page_assets.h"
#include "transport/not_inherited.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <deque>
#include <map>
#include <optional>
#include <utility>
#include <vector>

namespace pddll::host::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;
using Request = http::request<http::string_body>;

namespace {

constexpr const char *kTokenPlaceholder = "{{token}}";
constexpr size_t kMaxDeviceIdLength = 64;
constexpr size_t kMaxDrainBytes = 64 * 1024;  // read (and dropped) before closing on a refusal
constexpr const char *kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

std::string lowercase(std::string_view text) {
    std::string lower(text);
    for (char &c : lower) c = char(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

std::string_view trimmed(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

bool startsWith(std::string_view text, std::string_view prefix) {
    return text.substr(0, prefix.size()) == prefix;
}

std::optional<std::string_view> queryParameter(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        const size_t end = std::min(query.find('&'), query.size());
        const std::string_view pair = query.substr(0, end);
        const size_t equals = pair.find('=');
        if (equals != std::string_view::npos && pair.substr(0, equals) == name) return pair.substr(equals + 1);
        query.remove_prefix(std::min(end + 1, query.size()));
    }
    return std::nullopt;
}

// A device id as the backend hands them out; anything else cannot name one.
bool plausibleDeviceId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxDeviceIdLength &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
           });
}

std::string errorJson(std::string_view message) {
    return nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool isParseError(const beast::error_code &error) {
    return error.category() == http::make_error_code(http::error::bad_target).category();
}

// What a request is answered with, before it becomes a Beast response.
struct Reply {
    http::status status = http::status::ok;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    bool eventStream = false;  // the connection turns into an event stream
};

Reply refusal(http::status status, std::string_view message) {
    Reply reply;
    reply.status = status;
    reply.body = errorJson(message);
    return reply;
}

Reply jsonReply(http::status status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

class Session;

}  // namespace

struct Server::State : std::enable_shared_from_this<State> {
    State(asio::io_context &context, Backend &theBackend, ServerOptions theOptions)
        : io(context),
          backend(theBackend),
          options(std::move(theOptions)),
          strand(asio::make_strand(context)),
          acceptor(strand),
          retryTimer(strand),
          token(makeAccessToken()),
          hub(options.eventHistory) {}

    void accept();
    Reply route(const Request &request);
    Reply routeAuthorized(const Request &request, std::string_view path);
    Reply command(const Request &request, std::string_view device);
    Reply reopen(const Request &request, std::string_view device);
    bool hostAllowed(std::string_view host) const;
    bool authorized(const Request &request, std::string_view query, bool queryTokenAllowed) const;
    void closeAll();

    asio::io_context &io;
    Backend &backend;
    const ServerOptions options;
    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer retryTimer;
    const std::string token;
    EventHub hub;
    std::vector<std::string> allowedHosts;  // lower case, "host:port"
    std::string hostForUrl;
    uint16_t boundPort = 0;
    bool started = false;
    bool stopped = false;
    size_t serving = 0;   // sessions that answer requests
    size_t refusing = 0;  // sessions over the limit, answering 503 only
    std::map<const Session *, std::weak_ptr<Session>> sessions;
};

namespace {

// One connection: requests and responses (keep-alive), until it turns into
// an event stream or closes. Everything runs on the server's strand.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(std::shared_ptr<Server::State> server, tcp::socket socket, bool overLimit)
        : server_(std::move(server)),
          options_(server_->options),
          stream_(std::move(socket)),
          buffer_(options_.maxHeaderBytes + options_.maxBodyBytes + 1024),
          pingTimer_(server_->strand),
          overLimit_(overLimit) {
        (overLimit_ ? server_->refusing : server_->serving) += 1;
    }

    ~Session() {
        (overLimit_ ? server_->refusing : server_->serving) -= 1;
        server_->sessions.erase(this);
    }

    void start() { readRequest(); }

    void close() {
        if (closed_) return;
        closed_ = true;
        if (streaming_) server_->hub.unsubscribe(subscription_);
        pingTimer_.cancel();
        beast::error_code ignored;
        stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
        stream_.close();
    }

private:
    void readRequest() {
        parser_.emplace();
        parser_->header_limit(std::uint32_t(options_.maxHeaderBytes));
        parser_->body_limit(options_.maxBodyBytes);
        stream_.expires_after(options_.requestTimeout);
        http::async_read(stream_, buffer_, *parser_,
                         [self = shared_from_this()](beast::error_code error, size_t) { self->onRead(error); });
    }

    void onRead(beast::error_code error) {
        if (closed_) return;
        if (error == http::error::body_limit) return answerAndClose(refusal(http::status::payload_too_large, "the body is too large"));
        if (error == http::error::header_limit || error == http::error::buffer_overflow) {
            return answerAndClose(refusal(http::status::request_header_fields_too_large, "the header is too large"));
        }
        if (error && error != http::error::end_of_stream && isParseError(error)) {
            return answerAndClose(refusal(http::status::bad_request, "malformed request"));
        }
        if (error) return close();

        const Request request = parser_->release();
        if (overLimit_) return answerAndClose(refusal(http::status::service_unavailable, "too many connections"));
        Reply reply = server_->route(request);
        if (reply.eventStream) return startEventStream(request);
        answer(std::move(reply), request.version(), request.keep_alive());
    }

    void answerAndClose(Reply reply) { answer(std::move(reply), 11, false); }

    void answer(Reply reply, unsigned version, bool keepAlive) {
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

    void startEventStream(const Request &request) {
        streaming_ = true;
        stream_.expires_never();
        enqueue(
            "HTTP/1.1 200 OK\r\n"
            "Content-Type: text/event-stream; charset=utf-8\r\n"
            "Cache-Control: no-store\r\n"
            "X-Content-Type-Options: nosniff\r\n"
            "Connection: close\r\n"
            "\r\n"
            "retry: 2000\n\n");
        std::optional<uint64_t> lastSeen;
        const auto lastEventId = request.find("Last-Event-ID");
        if (lastEventId != request.end()) {
            const std::string_view text = trimmed(lastEventId->value());
            uint64_t id = 0;
            const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
            if (!text.empty() && error == std::errc() && end == text.data() + text.size()) lastSeen = id;
        }
        subscription_ = server_->hub.subscribe(
            [weak = weak_from_this()](const std::string &frame) {
                if (auto self = weak.lock()) self->enqueue(frame);
            },
            lastSeen);
        watchForHangUp();
        schedulePing();
    }

    // The client sends nothing more; a read completes only when it leaves.
    void watchForHangUp() {
        stream_.socket().async_read_some(asio::buffer(scratch_), [self = shared_from_this()](beast::error_code error, size_t) {
            if (error) return self->close();
            self->watchForHangUp();
        });
    }

    void schedulePing() {
        pingTimer_.expires_after(options_.pingInterval);
        pingTimer_.async_wait([self = shared_from_this()](beast::error_code error) {
            if (error || self->closed_) return;
            if (self->pending_.empty()) self->enqueue(": ping\n\n");
            self->schedulePing();
        });
    }

    void enqueue(std::string frame) {
        if (closed_) return;
        if (pending_.size() >= options_.maxPendingEvents) return close();  // the browser reconnects
        pending_.push_back(std::move(frame));
        if (!writing_) writeNext();
    }

    void writeNext() {
        writing_ = true;
        stream_.expires_after(options_.writeTimeout);
        asio::async_write(stream_, asio::buffer(pending_.front()), [self = shared_from_this()](beast::error_code error, size_t) {
            self->writing_ = false;
            if (error || self->closed_) return self->close();
            self->pending_.pop_front();
            if (!self->pending_.empty()) self->writeNext();
        });
    }

    std::shared_ptr<Server::State> server_;
    const ServerOptions &options_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    std::optional<http::response<http::string_body>> response_;
    asio::steady_timer pingTimer_;
    char scratch_[512];
    size_t drained_ = 0;
    const bool overLimit_;
    bool closed_ = false;
    bool streaming_ = false;
    bool writing_ = false;
    uint64_t subscription_ = 0;
    std::deque<std::string> pending_;
};

}  // namespace

void Server::State::accept() {
    acceptor.async_accept(strand, [self = shared_from_this()](beast::error_code error, tcp::socket socket) {
        if (self->stopped || error == asio::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, say: try again shortly rather than spin.
            self->retryTimer.expires_after(std::chrono::milliseconds(100));
            self->retryTimer.async_wait([self](beast::error_code) { if (!self->stopped) self->accept(); });
            return;
        }
        transport::keepFromChildProcesses(socket);
        {
            const bool overLimit = self->serving >= self->options.maxConnections;
            if (overLimit && self->refusing >= self->options.maxConnections) {
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                auto session = std::make_shared<Session>(self, std::move(socket), overLimit);
                self->sessions[session.get()] = session;
                session->start();
            }
        }
        self->accept();
    });
}

bool Server::State::hostAllowed(std::string_view host) const {
    const std::string lower = lowercase(trimmed(host));
    return std::find(allowedHosts.begin(), allowedHosts.end(), lower) != allowedHosts.end();
}

bool Server::State::authorized(const Request &request, std::string_view query, bool queryTokenAllowed) const {
    const auto header = request.find(http::field::authorization);
    if (header != request.end()) {
        const std::string_view value = trimmed(header->value());
        const size_t space = value.find(' ');
        if (space == std::string_view::npos || lowercase(value.substr(0, space)) != "bearer") return false;
        return tokenMatches(token, trimmed(value.substr(space + 1)));
    }
    if (!queryTokenAllowed) return false;
    const auto offered = queryParameter(query, "token");
    return offered && tokenMatches(token, *offered);
}

Reply Server::State::route(const Request &request) {
    if (request.count(http::field::host) != 1 || !hostAllowed(request[http::field::host])) {
        return refusal(http::status::forbidden, "the Host header does not name this server");
    }
    const std::string_view target = request.target();
    const size_t question = std::min(target.find('?'), target.size());
    const std::string_view path = target.substr(0, question);
    const std::string_view query = target.substr(std::min(question + 1, target.size()));

    // What a browser loads by URL cannot carry a header: the page and the stream.
    const bool byUrl = request.method() == http::verb::get && (path == "/api/events" || !startsWith(path, "/api/"));
    if (!authorized(request, query, byUrl)) {
        Reply reply = refusal(http::status::unauthorized, "a valid token is required");
        reply.fields.emplace_back("WWW-Authenticate", "Bearer");
        return reply;
    }
    if (request.count(http::field::origin) > 1 ||
        (request.count(http::field::origin) == 1 &&
         lowercase(trimmed(request[http::field::origin])) != "http://" + lowercase(trimmed(request[http::field::host])))) {
        return refusal(http::status::forbidden, "requests from other origins are refused");
    }
    return routeAuthorized(request, path);
}

Reply Server::State::routeAuthorized(const Request &request, std::string_view path) {
    const auto wrongMethod = [](const char *allowed) {
        Reply reply = refusal(http::status::method_not_allowed, std::string("use ") + allowed);
        reply.fields.emplace_back("Allow", allowed);
        return reply;
    };
    const bool get = request.method() == http::verb::get;

    if (const PageAsset *asset = findPageAsset(path)) {
        if (!get) return wrongMethod("GET");
        Reply reply;
        reply.contentType = std::string(asset->contentType);
        reply.body = std::string(asset->body);
        if (startsWith(asset->contentType, "text/html")) {
            // The page's own requests for its script and style carry the token.
            for (size_t at; (at = reply.body.find(kTokenPlaceholder)) != std::string::npos;) {
                reply.body.replace(at, std::string_view(kTokenPlaceholder).size(), token);
            }
            reply.fields.emplace_back("Content-Security-Policy", kPageSecurityPolicy);
        }
        return reply;
    }
    if (path == "/api/driver" || path == "/api/devices" || path == "/api/events") {
        if (!get) return wrongMethod("GET");
        if (path == "/api/driver") return jsonReply(http::status::ok, backend.driverJson());
        if (path == "/api/devices") return jsonReply(http::status::ok, backend.devicesJson());
        Reply reply;
        reply.eventStream = true;
        return reply;
    }

    constexpr std::string_view devices = "/api/devices/";
    if (startsWith(path, devices)) {
        const std::string_view rest = path.substr(devices.size());
        const size_t slash = rest.find('/');
        const std::string_view device = rest.substr(0, slash);
        const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
        if (action == "command" || action == "reopen") {
            if (request.method() != http::verb::post) return wrongMethod("POST");
            // A form of another site can post, but never as application/json.
            const std::string type = lowercase(trimmed(request[http::field::content_type]));
            if (std::string_view(type).substr(0, std::min(type.find(';'), type.size())) != "application/json") {
                return refusal(http::status::unsupported_media_type, "the body must be application/json");
            }
            return action == "command" ? command(request, device) : reopen(request, device);
        }
    }
    return refusal(http::status::not_found, "no such resource");
}

Reply Server::State::command(const Request &request, std::string_view device) {
    auto parsed = parseCommandRequest(request.body());
    if (auto *error = std::get_if<RequestError>(&parsed)) return refusal(http::status::bad_request, error->message);
    const std::string id(device);
    if (!plausibleDeviceId(id) || !backend.hasDevice(id)) return refusal(http::status::not_found, "no such device");
    backend.submit(id, std::get<DeviceCommand>(parsed));
    return jsonReply(http::status::accepted, R"({"queued":true})");
}

Reply Server::State::reopen(const Request &request, std::string_view device) {
    if (!trimmed(request.body()).empty()) {
        const auto body = nlohmann::json::parse(request.body(), nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.empty()) {
            return refusal(http::status::bad_request, "reopen takes no arguments (an empty body or {})");
        }
    }
    const std::string id(device);
    if (!plausibleDeviceId(id) || !backend.hasDevice(id)) return refusal(http::status::not_found, "no such device");
    backend.reopen(id);
    return jsonReply(http::status::accepted, R"({"reopening":true})");
}

void Server::State::closeAll() {
    stopped = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    std::vector<std::shared_ptr<Session>> open;
    for (auto &[key, weak] : sessions) {
        if (auto session = weak.lock()) open.push_back(std::move(session));
    }
    for (auto &session : open) session->close();
}

Server::Server(asio::io_context &io, Backend &backend, ServerOptions options)
    : state_(std::make_shared<State>(io, backend, std::move(options))) {}

Server::~Server() { stop(); }

void Server::start() {
    State &state = *state_;
    if (state.started) return;
    const tcp::endpoint endpoint(asio::ip::make_address(state.options.listen.address), state.options.listen.port);
    transport::openNotInherited(state.acceptor, endpoint.protocol());
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    state.acceptor.bind(endpoint);
    state.acceptor.listen(asio::socket_base::max_listen_connections);
    state.started = true;
    state.boundPort = state.acceptor.local_endpoint().port();

    const auto address = endpoint.address();
    state.hostForUrl = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const std::string port = ":" + std::to_string(state.boundPort);
    state.allowedHosts = {lowercase(state.hostForUrl) + port, "localhost" + port};

    state.backend.subscribe([weak = std::weak_ptr<State>(state_)](const std::string &eventJson) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand, [self, eventJson] {
            if (!self->stopped) self->hub.publish(eventJson);
        });
    });
    asio::post(state.strand, [self = state_] { self->accept(); });
}

void Server::stop() {
    // On the strand, as everything else: at once when called from there,
    // otherwise with the loop's next turn.
    if (state_->io.stopped()) return state_->closeAll();  // no other thread is in the server now
    asio::dispatch(state_->strand, [self = state_] { self->closeAll(); });
}

uint16_t Server::port() const { return state_->boundPort; }

std::string Server::pageUrl() const {
    return "http://" + state_->hostForUrl + ":" + std::to_string(state_->boundPort) + "/?token=" + state_->token;
}

const std::string &Server::token() const { return state_->token; }

}  // namespace pddll::host::console
