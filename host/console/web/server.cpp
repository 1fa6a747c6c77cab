// The console's server: its HTTP part's handler (the guard, a trusted place,
// the routes), its event streams, binding and stopping.
#include "console/web/server.h"

#include "console/web/access_token.h"
#include "console/web/device_json.h"
#include "console/web/event_stream.h"
#include "console/web/http_text.h"
#include "console/web/server_state.h"
#include "http/addresses.h"
#include "http/gate.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

#include <charconv>

namespace pddll::host::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace web = pddll::host::http;

namespace {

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

web::Response responseFor(Reply reply) {
    web::Response response(reply.status, 11);
    response.set(beast::http::field::content_type, reply.contentType);
    response.set(beast::http::field::cache_control, "no-store");
    response.set("X-Content-Type-Options", "nosniff");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Frame-Options", "DENY");
    if (reply.contentType.rfind("text/html", 0) != 0) response.set("Content-Security-Policy", "default-src 'none'");
    for (auto &[field, value] : reply.fields) response.set(field, value);
    response.body() = std::move(reply.body);
    return response;
}

web::ServerOptions httpOptions(const ServerOptions &options) {
    web::ServerOptions http;
    static_cast<web::ConnectionLimits &>(http) = options;
    http.address = options.listen.address;
    http.port = options.listen.port;
    // The handler is safe from several threads: the guard and the routes
    // only read, the core locks, the streams go to the strand.
    http.connectionsInParallel = true;
    http.connectionLoops = options.connectionLoops;
    return http;
}

// The same socket with `strand` as its executor; closed when it cannot be moved.
beast::tcp_stream socketOnStrand(beast::tcp_stream stream, const web::Executor &strand) {
    asio::ip::tcp::socket socket = stream.release_socket();
    asio::ip::tcp::socket moved(strand);
    beast::error_code error;
    const auto local = socket.local_endpoint(error);
    if (!error) {
        const auto handle = socket.release(error);
        if (!error) moved.assign(local.protocol(), handle, error);
    }
    return beast::tcp_stream(std::move(moved));
}

}  // namespace

ServerState::ServerState(asio::io_context &context, devices::DeviceCore &theCore, ServerOptions theOptions, std::string token)
    : io(context),
      core(theCore),
      options(std::move(theOptions)),
      strand(asio::make_strand(context)),
      guard(token),
      routes(context, theCore, token, options.outcomeWait, options.devices),
      hub(options.eventHistory, options.maxPendingEvents) {}

// On the connection's strand, from any of the loop's threads.
void ServerState::handle(const Request &request, const web::RequestInfo &, web::Respond respond) {
    // A refusal closes the connection: a peer without the token keeps no place.
    if (auto refused = guard.refuse(request)) return respond(responseFor(std::move(*refused)), web::After::close);
    if (!respond.trust()) return;  // answered 503: every trusted connection is busy
    // The routes answer at once, or later from a device's thread (a command
    // whose outcome the client waits for), which may keep the answer beyond
    // the server and its loop: it holds nothing of them but weakly. The event
    // stream's turn comes at once.
    routes.route(request, [weak = weak_from_this(), respond, lastSeen = lastEventId(request)](Reply reply) mutable {
        if (reply.eventStream) {
            return respond.takeOver([weak, lastSeen](beast::tcp_stream stream) {
                const auto self = weak.lock();  // on the connection's executor, whose server holds it
                if (!self) return;
                // The connection's socket goes over to the server's strand, where the streams live.
                auto onStrand = std::make_shared<beast::tcp_stream>(socketOnStrand(std::move(stream), self->strand));
                asio::dispatch(self->strand, [self, onStrand, lastSeen] {
                    if (onStrand->socket().is_open()) self->openEventStream(std::move(*onStrand), lastSeen);
                });
            });
        }
        respond(responseFor(std::move(reply)));
    });
}

void ServerState::publishArrived() {
    size_t count = 0;
    {
        const std::lock_guard<std::mutex> lock(arrivingMutex);
        arriving.swap(publishing);
        count = std::exchange(arrivingCount, 0);
        publishPosted = false;
    }
    if (!stopped) {
        for (size_t i = 0; i < count; ++i) hub.publish(publishing[i]);
    }
    // After a burst, the storage of more slots than a usual turn fills goes.
    constexpr size_t kSlotsKept = 1024;
    if (publishing.size() > kSlotsKept) {
        publishing.resize(kSlotsKept);
        publishing.shrink_to_fit();
    }
}

web::Response ServerState::refusal(beast::http::status status, std::string_view why) {
    return responseFor(console::refusal(status, why));
}

void ServerState::openEventStream(beast::tcp_stream stream, std::optional<uint64_t> lastSeen) {
    if (stopped) return;  // the socket closes with `stream`
    while (!streams.empty() && streams.size() >= std::max<size_t>(options.maxEventStreams, 1)) {
        const auto oldest = streams.begin();
        const auto replaced = oldest->second.lock();
        streams.erase(oldest);
        if (replaced) replaced->close();
    }
    const uint64_t id = ++lastStream;
    auto events = std::make_shared<EventStream>(shared_from_this(), std::move(stream), id);
    streams.emplace(id, events);
    events->start(lastSeen);
}

void ServerState::closeEventStreams() {
    const auto open = streams;
    for (const auto &[id, weak] : open) {
        if (auto events = weak.lock()) events->close();
    }
}

Server::Server(asio::io_context &io, devices::DeviceCore &core, ServerOptions options)
    : state_(std::make_shared<ServerState>(io, core, options, options.token.empty() ? makeAccessToken() : options.token)),
      http_(std::make_unique<web::Server>(state_->strand, state_, httpOptions(state_->options))) {}

Server::~Server() { stop(); }

void Server::bind() {
    ServerState &state = *state_;
    if (state.boundPort != 0) return;
    http_->bind();
    state.boundPort = http_->port();
    // A wildcard listener is reached by each of the machine's addresses; the page's link names loopback.
    const auto listened = asio::ip::make_address(state.options.listen.address);
    const bool wildcard = listened.is_unspecified();
    const auto shown = !wildcard ? listened
                       : listened.is_v6() ? asio::ip::address(asio::ip::address_v6::loopback())
                                          : asio::ip::address(asio::ip::address_v4::loopback());
    state.hostForUrl = web::urlHost(shown);
    std::vector<std::string> names = state.options.hostNames;
    names.push_back(state.hostForUrl);
    names.push_back("localhost");
    state.guard.allowHosts(std::move(names), state.boundPort, wildcard);

    // An event becomes JSON on the device's own thread while a stream is open
    // (the strand has the HTTP part to serve); otherwise it is only copied,
    // into this thread's storage outside the lock, and the hub builds its
    // JSON if ever a page asks for it. The devices' threads may call after
    // the server and its loop went: they reach the state through the loop's
    // gate, and leave what they hold of it to the strand.
    state.core.subscribe([weak = std::weak_ptr<ServerState>(state_), gate = web::Gate::of(state.io)](const devices::DeviceEvent &event) {
        gate->pass([&] {
            auto self = weak.lock();
            if (!self) return;
            thread_local std::unique_ptr<ArrivingEvent> filled;
            if (!filled) filled = std::make_unique<ArrivingEvent>();
            filled->timeMs = eventTimeNow();
            if (self->hub.hasSubscribers()) {
                filled->json = eventJson(event, filled->timeMs);
                filled->hasJson = true;
                filled->event.device = event.device;
            } else {
                filled->event = event;
                filled->hasJson = false;
            }
            {
                const std::lock_guard<std::mutex> lock(self->arrivingMutex);
                if (self->arrivingCount == self->arriving.size()) self->arriving.emplace_back();
                self->arriving[self->arrivingCount++].swap(filled);
                if (std::exchange(self->publishPosted, true)) return;  // the turn already posted takes it too
            }
            const web::Executor strand = self->strand;
            asio::post(strand, [self = std::move(self)] { self->publishArrived(); });
        });
    });
}

void Server::start() {
    bind();
    http_->start();
}

void Server::stop() {
    http_->stop();
    // On the strand, as everything else: at once when called from there,
    // otherwise with the loop's next turn.
    const auto closeStreams = [state = state_] {
        state->stopped = true;
        state->closeEventStreams();
    };
    if (state_->strand.get_inner_executor().context().stopped()) return closeStreams();  // no other thread is in it now
    asio::dispatch(state_->strand, closeStreams);
}

uint16_t Server::port() const { return state_->boundPort; }

std::string Server::pageUrl() const {
    return "http://" + state_->hostForUrl + ":" + std::to_string(state_->boundPort) + "/?token=" + state_->guard.token();
}

const std::string &Server::token() const { return state_->guard.token(); }

}  // namespace pddll::host::console
