// A device played by the test: one TCP peer on a loopback address, port 0.
// Every wait is bounded.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace transport_test {

using namespace std::chrono_literals;

class LoopbackPeer {
public:
    struct Options {
        std::string address = "127.0.0.1";  // or "::1"
        int receiveBuffer = 0;               // bytes, for peers that stop reading; 0: the system's
        int backlog = 8;
    };
    explicit LoopbackPeer(const Options &options);  // throws when the address cannot be bound
    LoopbackPeer() : LoopbackPeer(Options{}) {}

    std::uint16_t port() const { return port_; }
    std::string uri() const;  // "tcp:127.0.0.1:PORT", "tcp:[::1]:PORT"

    bool accept(std::chrono::milliseconds limit = 2s);
    // Up to `count` bytes: all of them, or what arrived within the limit.
    std::string read(std::size_t count, std::chrono::milliseconds limit = 2s);
    void send(std::string_view bytes);
    void closeOrderly();  // FIN
    void reset();         // RST
    void stopListening();

private:
    template <class Start>
    bool runFor(std::chrono::milliseconds limit, Start start);

    boost::asio::io_context io_;
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::ip::tcp::socket socket_;
    std::string address_;
    std::uint16_t port_ = 0;
};

}  // namespace transport_test
