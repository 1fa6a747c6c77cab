// One HTTP server: binding, accepting, stopping.
#include "http/server.h"

#include "http/connection.h"
#include "http/server_core.h"
#include "transport/not_inherited.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

namespace pddll::host::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::chrono::milliseconds kAcceptRetry{100};

bool outOfDescriptors(const boost::system::error_code &error) {
    return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
           error == asio::error::no_memory || error.value() == ENFILE;
}

}  // namespace

Executor ServerCore::nextConnectionExecutor() {
    if (!options.connectionsInParallel) return executor;
    if (options.connectionLoops.empty()) return asio::make_strand(executor.get_inner_executor());
    asio::io_context &loop = *options.connectionLoops[nextLoop++ % options.connectionLoops.size()];
    return asio::make_strand(loop.get_executor());
}

void ServerCore::accept() {
    // The new socket's executor is the connection's: the server's strand, or one of its own.
    const Executor connectionExecutor = nextConnectionExecutor();
    acceptor.async_accept(connectionExecutor, [self = shared_from_this(), connectionExecutor](boost::system::error_code error,
                                                                                            tcp::socket socket) {
        if (self->stopped || error == asio::error::operation_aborted) return;
        if (error) return self->acceptLater(error);
        transport::keepFromChildProcesses(socket);
        auto connection = std::make_shared<Connection>(self, std::move(socket), connectionExecutor);
        if (self->options.connectionLoops.empty()) {
            asio::dispatch(connection->executor(), [connection] { connection->start(); });
            self->accept();
            return;
        }
        // On loops of their own the connections would otherwise be accepted
        // faster than their loops read them, when a crowd connects: the next
        // accept waits for this connection's start, as it does when the
        // threads accepting and reading are the same. The server's loop keeps
        // work meanwhile, or its run() would return with no accept outstanding.
        asio::dispatch(connection->executor(), [connection, self, work = asio::make_work_guard(self->executor)] {
            connection->start();
            asio::post(self->executor, [self] {
                if (!self->stopped) self->accept();
            });
        });
    });
}

void ServerCore::acceptLater(const boost::system::error_code &error) {
    // The server's loop keeps work until then, or its run() would return with no accept outstanding.
    const auto acceptAgain = [self = shared_from_this(), work = asio::make_work_guard(executor)] {
        asio::post(self->executor, [self] {
            if (!self->stopped) self->accept();
        });
    };
    if (!outOfDescriptors(error)) return acceptAgain();  // a connection that went before it was taken, say
    // Out of descriptors: a pending connection gives its up, and the accept
    // waits for it to be closed (on its own loop, maybe): tried before, it
    // would find none again (the system takes the descriptor before it looks
    // for a connection) and take another's, until none was left. With none
    // pending, wait a moment rather than spin.
    if (pools.evictPending(acceptAgain)) return;
    retryTimer.expires_after(kAcceptRetry);
    retryTimer.async_wait([self = shared_from_this()](boost::system::error_code) {
        if (!self->stopped) self->accept();
    });
}

void ServerCore::closeAll() {
    if (stopped) return;
    stopped = true;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    retryTimer.cancel();
    pools.evictAll();
}

Server::Server(Executor executor, std::shared_ptr<Handler> handler, ServerOptions options)
    : core_(std::make_shared<ServerCore>(std::move(executor), std::move(handler), std::move(options))) {}

Server::~Server() { stop(); }

void Server::bind() {
    ServerCore &core = *core_;
    if (core.bound) return;
    const tcp::endpoint endpoint(asio::ip::make_address(core.options.address), core.options.port);
    transport::openNotInherited(core.acceptor, endpoint.protocol());
    core.acceptor.set_option(tcp::acceptor::reuse_address(true));
    core.acceptor.bind(endpoint);
    core.acceptor.listen(asio::socket_base::max_listen_connections);
    core.bound = true;
    core.boundPort = core.acceptor.local_endpoint().port();
}

void Server::start() {
    bind();
    if (core_->started) return;
    core_->started = true;
    asio::post(core_->executor, [core = core_] {
        if (!core->stopped) core->accept();
    });
}

void Server::stop() {
    // Before the loops can go, whether or not the closing below runs on them.
    core_->answers->close();
    // No other thread is in the server once the loop stopped.
    if (core_->executor.get_inner_executor().context().stopped()) return core_->closeAll();
    asio::dispatch(core_->executor, [core = core_] { core->closeAll(); });
}

uint16_t Server::port() const { return core_->boundPort; }

const Executor &Server::executor() const { return core_->executor; }

Server::Counts Server::counts() const { return {core_->pools.pending(), core_->pools.trusted()}; }

}  // namespace pddll::host::http
