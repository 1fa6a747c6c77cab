// What a front end gives the HTTP part: a Handler that answers each whole
// request, when it likes and from any thread, through the request's Respond.
//
// The part calls handle() on the connection's executor (the server's
// strand, or with connections in parallel the connection's own) once per
// request, and reads nothing more of that connection until the request is
// answered: no second request is read while the first is outstanding, and no
// deadline cuts an outstanding answer off (a bounded wait is the handler's).
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

namespace pddll::host::http {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

// Where a request came in, and from where; an IPv4 peer of a dual-stack
// socket is given in its IPv4 form.
struct RequestInfo {
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
    bool trusted = false;  // the connection earned a trusted place with an earlier request
    uint64_t connection = 0;  // the connection's number: never 0, never given to another in this process
};

// What becomes of the connection once the answer is written.
enum class After {
    keepAlive,  // the next request, when the client asked for keep-alive
    close,      // a refusal: the connection closes (after a short lingering read)
};

class Connection;
class Gate;

// The one answer to one request. Copies name the same answer: the first call
// of operator() or takeOver() counts, any later one is ignored, as is one for
// a connection that closed (the server stopped, the peer left) meanwhile. It
// may be kept, called and dropped by any thread at any time, after the
// server stopped and its loops went too: it holds its connection only
// weakly, and reaches it through the server's gate, which the server closes
// as it stops (http/gate.h); the connection keeps itself, in its loop, until
// it is answered, taken over or closed.
class Respond {
public:
    Respond(std::weak_ptr<Connection> connection, std::shared_ptr<Gate> gate, uint64_t exchange);

    // Answers. Any thread; the write happens on the connection's executor. The
    // part sets the version, Content-Length and Connection fields.
    void operator()(Response response, After after = After::keepAlive) const;

    // Claims a place among the trusted connections for this one: the handler
    // found the request whole and valid (authenticated). When that pool is
    // full, the trusted connection idle the longest is closed to make room.
    // False when every trusted connection is busy: the part has answered 503
    // (with the handler's refusal()) and the handler must not act on the
    // request. Only within handle(), on the connection's executor.
    bool trust() const;

    // Instead of an answer: the handler takes the socket (an event stream,
    // say), which leaves the part's pools and deadlines. `take` runs on the
    // connection's executor, with the stream on it. Any thread.
    void takeOver(std::function<void(boost::beast::tcp_stream stream)> take) const;

private:
    std::weak_ptr<Connection> connection_;
    std::shared_ptr<Gate> gate_;
    uint64_t exchange_;
};

class Handler {
public:
    virtual ~Handler() = default;

    // One whole request. `request` lives until handle() returns: keep a copy
    // of what an answer given later needs.
    virtual void handle(const Request &request, const RequestInfo &info, Respond respond) = 0;

    // The answer the part gives by itself, ready but for version and
    // framing: 400 (malformed, or a transfer coding other than chunked),
    // 408 (no whole request in time), 413, 431, 501, 503 (no trusted place).
    // `why` is a short English text for the body (a JSON error, a SOAP fault).
    virtual Response refusal(boost::beast::http::status status, std::string_view why) = 0;
};

}  // namespace pddll::host::http
