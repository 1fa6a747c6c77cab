// One HTTP connection of the console: reads requests and answers them
// (keep-alive), each through the guard and then the routes, until it closes
// or turns into an event stream. It starts pending and becomes serving once
// a request passes the guard (see server.h). Runs on the server's strand.
#pragma once

#include "console/web/connection_manager.h"
#include "console/web/reply.h"
#include "console/web/server_state.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>

#include <memory>
#include <optional>

namespace pddll::host::console {

class HttpConnection : public std::enable_shared_from_this<HttpConnection> {
public:
    HttpConnection(std::shared_ptr<ServerState> server, boost::asio::ip::tcp::socket socket);
    ~HttpConnection();

    void start();
    void close();

private:
    void readRequest();
    void onRead(boost::beast::error_code error);
    void answerAndClose(Reply reply);
    void answer(Reply reply, unsigned version, bool keepAlive);
    void onWritten(boost::beast::error_code error);
    void lingeringClose();
    void drain();
    void turnIntoEventStream(const Request &request);
    void onDeadline(boost::beast::error_code error);
    bool pending() const { return !shownToken_; }
    // Nothing of a request received, nor waiting to be read.
    bool silent() const;

    std::shared_ptr<ServerState> server_;
    const ServerOptions &options_;
    boost::beast::tcp_stream stream_;
    boost::beast::flat_buffer buffer_;
    std::optional<boost::beast::http::request_parser<boost::beast::http::string_body>> parser_;
    std::optional<boost::beast::http::response<boost::beast::http::string_body>> response_;
    char scratch_[512];
    size_t drained_ = 0;
    boost::asio::steady_timer deadline_;  // for the request being read
    ConnectionManager::Id id_ = 0;
    bool shownToken_ = false;
    bool reading_ = false;
    bool timedOut_ = false;
    bool handedOver_ = false;  // the event stream owns the socket and the id now
    bool closed_ = false;
};

}  // namespace pddll::host::console
