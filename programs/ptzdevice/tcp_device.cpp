#include "ptzdevice/tcp_device.h"

#include <stdexcept>

namespace ptzdevice {

namespace asio = boost::asio;
using asio::ip::tcp;

tcp::endpoint parseListenAddress(const std::string &text, const std::string &defaultAddress) {
    std::string host = defaultAddress;
    std::string port = text;
    const size_t colon = text.rfind(':');
    if (colon != std::string::npos) {
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
        if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(port) > 65535) {
        throw std::invalid_argument("not a port number: '" + port + "' (0 to 65535)");
    }
    boost::system::error_code error;
    const asio::ip::address address = asio::ip::make_address(host, error);
    if (error) throw std::invalid_argument("not an IP address: '" + host + "'");
    return {address, static_cast<unsigned short>(std::stoul(port))};
}

std::string endpointText(const tcp::endpoint &endpoint) {
    const std::string address = endpoint.address().to_string();
    const std::string port = std::to_string(endpoint.port());
    return endpoint.address().is_v6() ? "[" + address + "]:" + port : address + ":" + port;
}

TcpDevice::TcpDevice(asio::io_context &io, pddll::device::StreamDevice &device, const tcp::endpoint &endpoint,
                     ReadPace pace, bool once)
    : io_(io), device_(device), acceptor_(io), pace_(pace), once_(once) {
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    if (pace.perByte != Clock::duration::zero()) {
        // A small window, so that a writer faster than the line soon waits.
        acceptor_.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    acceptor_.bind(endpoint);
    acceptor_.listen();
}

void TcpDevice::accept() {
    acceptor_.async_accept([this](const boost::system::error_code &error, tcp::socket socket) {
        if (error == asio::error::operation_aborted) return;
        if (error) {
            accept();
            return;
        }
        boost::system::error_code ignored;
        const std::string peer = endpointText(socket.remote_endpoint(ignored));
        device_.reportConnection(true, peer);
        auto pump = std::make_shared<StreamPump<tcp::socket>>(std::move(socket), device_, pace_, [this, peer] {
            device_.reportConnection(false, peer);
            if (once_) {
                io_.stop();
            } else {
                accept();
            }
        });
        pump->start();
    });
}

}  // namespace ptzdevice
