// One HTTP connection of a server: reads a request (telling a client that
// expects it to continue before its body), hands it to the handler, writes
// its answer (keep-alive), and reads the next only then;
// until it closes, is evicted, or its socket is taken over. Runs on its
// executor: the server's strand, or a strand of its own (connections in
// parallel).
#pragma once

#include "http/connection_pools.h"
#include "http/handler.h"
#include "http/server_core.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/serializer.hpp>

#include <atomic>
#include <memory>
#include <optional>

namespace pddll::host::http {

class Connection : public std::enable_shared_from_this<Connection>, public PoolMember {
public:
    // `executor` is the socket's: the server's strand or the connection's own.
    Connection(std::shared_ptr<ServerCore> server, boost::asio::ip::tcp::socket socket, Executor executor);
    ~Connection() override;

    void start();
    void close();

    Activity activity() const override;
    std::chrono::steady_clock::time_point quietSince() const override { return quietSince_; }
    void evict(const std::function<void()> &closed) override;

    // For Respond, on the connection's executor; each ignores a stale exchange.
    void deliver(uint64_t exchange, Response response, After after);
    bool trust(uint64_t exchange);
    // From any thread, before it posts the answer to `exchange` (or its takeover).
    void posting(uint64_t exchange) { posted_ = exchange; }
    void handOver(uint64_t exchange, const std::function<void(boost::beast::tcp_stream)> &take);
    const Executor &executor() const { return executor_; }

private:
    enum class Phase { reading, answering, writing, lingering, done };

    void readRequest();
    void holdWhileAnswering();
    void readHeader();
    void onHeaderPart(boost::beast::error_code error, size_t n);
    void onHeader(boost::beast::error_code error);
    void readBody();
    void onRequest(boost::beast::error_code error);
    void onReadFailed(boost::beast::error_code error);
    void onDeadline(boost::beast::error_code error);
    void refuse(boost::beast::http::status status, std::string_view why);
    void write(Response response, bool keepAlive);
    void onWritten(boost::beast::error_code error, bool keepAlive);
    void lingeringClose();
    void drain();
    // Anything of the request being read, taken or waiting in the socket;
    // from any thread.
    bool received() const;
    bool waitingInSocket() const;

    std::shared_ptr<ServerCore> server_;
    const Executor executor_;
    const ServerOptions &options_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<Response> response_;
    std::optional<boost::beast::http::response_serializer<boost::beast::http::string_body>> serializer_;  // of response_
    boost::asio::steady_timer deadline_;  // for the request being read
    // Never expires: its wait holds the connection, in its loop, while an
    // answer is outstanding and not yet posted (a Respond holds it only
    // weakly). Answered, taken over or closed, the wait is cancelled; a loop
    // destroyed first drops it.
    boost::asio::steady_timer outstanding_;
    std::atomic<uint64_t> posted_{0};  // the last exchange a Respond posted for, from any thread
    // The socket's two addresses, asked of the system once: they hold for
    // the connection's life, and asking per request cost two system calls.
    std::optional<RequestInfo> addresses_;
    // What the pools ask, from any thread: atomics, set on the connection's own.
    std::atomic<std::chrono::steady_clock::time_point> quietSince_;
    std::atomic<bool> receivedSome_{false};  // of the request being read, taken from the socket
    char scratch_[512];
    size_t drained_ = 0;
    uint64_t exchange_ = 0;     // the request being answered
    unsigned version_ = 11;     // of that request
    bool keepAliveAsked_ = false;
    std::atomic<Phase> phase_{Phase::reading};
    bool trusted_ = false;
    bool timedOut_ = false;
    bool closed_ = false;
};

}  // namespace pddll::host::http
