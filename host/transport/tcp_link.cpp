// Raw TCP: name lookup and connect under one timeout, on a socket no started
// program inherits, then TCP_NODELAY, since every command is a few bytes the
// device should see at once.
#include "transport/not_inherited.h"
#include "transport/stream_link.h"

#include <boost/asio/ip/tcp.hpp>

#if !defined(_WIN32)
#include <sys/socket.h>
#endif

namespace pddll::host::transport::detail {

namespace {

using boost::asio::ip::tcp;

class TcpLink final : public StreamLink<tcp::socket> {
public:
    TcpLink(boost::asio::io_context &io, TcpEndpoint endpoint, std::string name)
        : StreamLink(io, std::move(name)), endpoint_(std::move(endpoint)), resolver_(io) {}

    void open(std::chrono::milliseconds timeout, LinkHandlers handlers, OpenHandler done) override {
        if (!beginOpen(std::move(handlers), std::move(done))) return;
        limitOpening(timeout);
        resolver_.async_resolve(
            endpoint_.host, std::to_string(endpoint_.port), tcp::resolver::numeric_service,
            [self = shared_from_this(), this](const boost::system::error_code &error, tcp::resolver::results_type found) {
                if (!opening()) return;
                if (error) return finishOpen(faultFromError(name_, error));
                found_ = std::move(found);
                connectFrom(found_.begin(), boost::asio::error::host_not_found);
            });
    }

private:
    void cancelOpen() override { resolver_.cancel(); }

    // Each address the name gave, in turn, until one connects: Asio's own
    // loop opens sockets that a started program would inherit, so the socket
    // for each attempt is opened here, close-on-exec.
    void connectFrom(tcp::resolver::results_type::const_iterator next, boost::system::error_code lastError) {
        if (next == found_.end()) return finishOpen(faultFromError(name_, lastError));
        boost::system::error_code error;
        stream_.close(error);
        openNotInherited(stream_, next->endpoint().protocol(), error);
        if (error) return connectFrom(std::next(next), error);
        stream_.async_connect(next->endpoint(), [self = shared_from_this(), this, next](
                                                    const boost::system::error_code &connectError) {
            if (!opening()) return;
            if (connectError) return connectFrom(std::next(next), connectError);
            boost::system::error_code ignored;  // without it commands only go out later, never wrongly
            stream_.set_option(tcp::no_delay(true), ignored);
            finishOpen(std::nullopt);
        });
    }

#if !defined(_WIN32)
    // MSG_DONTWAIT: never blocks, so the write timeout still bounds every
    // wait. (Windows sockets under the loop are blocking ones, and a serial
    // line's own pace dwarfs the hop, so both always go through the loop.)
    std::size_t writeWithoutWaiting(tcp::socket::native_handle_type handle, std::string_view bytes) override {
        const ssize_t sent = ::send(handle, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        return sent > 0 ? static_cast<std::size_t>(sent) : 0;
    }
#endif

    TcpEndpoint endpoint_;
    tcp::resolver resolver_;
    tcp::resolver::results_type found_;  // what connectFrom() walks
};

}  // namespace

std::shared_ptr<Link> makeTcpLink(boost::asio::io_context &io, const TcpEndpoint &endpoint, std::string name) {
    return std::make_shared<TcpLink>(io, endpoint, std::move(name));
}

}  // namespace pddll::host::transport::detail
