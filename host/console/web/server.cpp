// The console's server: binds, accepts connections, and stops them all.
#include "console/web/server.h"

#include "console/web/access_token.h"
#include "console/web/device_json.h"
#include "console/web/http_connection.h"
#include "console/web/http_text.h"
#include "console/web/server_state.h"
#include "transport/not_inherited.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>

namespace pddll::host::console {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

ServerState::ServerState(asio::io_context &context, devices::DeviceCore &theCore, ServerOptions theOptions, std::string token)
    : io(context),
      core(theCore),
      options(std::move(theOptions)),
      strand(asio::make_strand(context)),
      acceptor(strand),
      retryTimer(strand),
      guard(token),
      routes(context, theCore, token, options.outcomeWait),
      hub(options.eventHistory) {}

namespace {

void accept(const std::shared_ptr<ServerState> &state) {
    state->acceptor.async_accept(state->strand, [state](beast::error_code error, tcp::socket socket) {
        if (state->stopped || error == asio::error::operation_aborted) return;
        if (error) {
            // Out of descriptors, say: try again shortly rather than spin.
            state->retryTimer.expires_after(std::chrono::milliseconds(100));
            state->retryTimer.async_wait([state](beast::error_code) {
                if (!state->stopped) accept(state);
            });
            return;
        }
        transport::keepFromChildProcesses(socket);
        // A full pending pool makes room: its oldest connection goes, so
        // sockets held idle cannot keep a newcomer out.
        using Kind = ConnectionManager::Kind;
        while (state->connections.count(Kind::pending) >= state->options.maxPendingConnections &&
               state->connections.closeOldest(Kind::pending)) {
        }
        std::make_shared<HttpConnection>(state, std::move(socket))->start();
        accept(state);
    });
}

void closeAll(ServerState &state) {
    state.stopped = true;
    beast::error_code ignored;
    state.acceptor.close(ignored);
    state.retryTimer.cancel();
    state.connections.closeAll();
}

}  // namespace

Server::Server(asio::io_context &io, devices::DeviceCore &core, ServerOptions options)
    : state_(std::make_shared<ServerState>(io, core, std::move(options), makeAccessToken())) {}

Server::~Server() { stop(); }

void Server::bind() {
    ServerState &state = *state_;
    if (state.bound) return;
    const tcp::endpoint endpoint(asio::ip::make_address(state.options.listen.address), state.options.listen.port);
    transport::openNotInherited(state.acceptor, endpoint.protocol());
    state.acceptor.set_option(tcp::acceptor::reuse_address(true));
    state.acceptor.bind(endpoint);
    state.acceptor.listen(asio::socket_base::max_listen_connections);
    state.bound = true;
    state.boundPort = state.acceptor.local_endpoint().port();

    const auto address = endpoint.address();
    state.hostForUrl = address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    const std::string port = ":" + std::to_string(state.boundPort);
    state.guard.allowHosts({state.hostForUrl + port, "localhost" + port});

    // Each event becomes JSON on the device's own thread, not on the strand.
    state.core.subscribe([weak = std::weak_ptr<ServerState>(state_)](const devices::DeviceEvent &event) {
        auto self = weak.lock();
        if (!self) return;
        asio::post(self->strand, [self, eventJson = eventJson(event)] {
            if (!self->stopped) self->hub.publish(eventJson);
        });
    });
}

void Server::start() {
    bind();
    if (state_->started) return;
    state_->started = true;
    asio::post(state_->strand, [state = state_] { accept(state); });
}

void Server::stop() {
    // On the strand, as everything else: at once when called from there,
    // otherwise with the loop's next turn.
    if (state_->io.stopped()) return closeAll(*state_);  // no other thread is in the server now
    asio::dispatch(state_->strand, [state = state_] { closeAll(*state); });
}

uint16_t Server::port() const { return state_->boundPort; }

std::string Server::pageUrl() const {
    return "http://" + state_->hostForUrl + ":" + std::to_string(state_->boundPort) + "/?token=" + state_->guard.token();
}

const std::string &Server::token() const { return state_->guard.token(); }

}  // namespace pddll::host::console
