#include "loopback_peer.h"

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

namespace transport_test {

using boost::asio::ip::tcp;

LoopbackPeer::LoopbackPeer(const Options &options) : acceptor_(io_), socket_(io_), address_(options.address) {
    const tcp::endpoint where(boost::asio::ip::make_address(options.address), 0);
    acceptor_.open(where.protocol());
    // Set before listening, so the accepted socket has it from the start.
    if (options.receiveBuffer > 0) acceptor_.set_option(tcp::socket::receive_buffer_size(options.receiveBuffer));
    acceptor_.bind(where);
    acceptor_.listen(options.backlog);
    port_ = acceptor_.local_endpoint().port();
}

std::string LoopbackPeer::uri() const {
    const bool v6 = address_.find(':') != std::string::npos;
    return "tcp:" + (v6 ? "[" + address_ + "]" : address_) + ":" + std::to_string(port_);
}

// Starts an operation and runs it for at most `limit`; cancels it if it is
// still going then. True when it completed in time.
template <class Start>
bool LoopbackPeer::runFor(std::chrono::milliseconds limit, Start start) {
    bool done = false;
    start(done);
    io_.restart();
    io_.run_for(limit);
    const bool inTime = done;
    if (!inTime) {
        boost::system::error_code ignored;
        acceptor_.cancel(ignored);
        socket_.cancel(ignored);
        io_.restart();
        io_.run();
    }
    return inTime;
}

bool LoopbackPeer::accept(std::chrono::milliseconds limit) {
    bool accepted = false;
    const bool done = runFor(limit, [&](bool &finished) {
        acceptor_.async_accept(socket_, [&](const boost::system::error_code &error) {
            accepted = !error;
            finished = true;
        });
    });
    return done && accepted;
}

std::string LoopbackPeer::read(std::size_t count, std::chrono::milliseconds limit) {
    std::string bytes(count, '\0');
    std::size_t got = 0;
    runFor(limit, [&](bool &finished) {
        boost::asio::async_read(socket_, boost::asio::buffer(bytes),
                                [&](const boost::system::error_code &, std::size_t n) {
                                    got = n;
                                    finished = true;
                                });
    });
    bytes.resize(got);
    return bytes;
}

void LoopbackPeer::send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes)); }

void LoopbackPeer::closeOrderly() { socket_.close(); }

void LoopbackPeer::reset() {
    socket_.set_option(boost::asio::socket_base::linger(true, 0));  // close then sends RST
    socket_.close();
}

void LoopbackPeer::stopListening() { acceptor_.close(); }

}  // namespace transport_test
