// The device on a TCP port: one connection at a time; a client that
// connects meanwhile waits in the listen queue until the one before leaves.
#pragma once

#include "simulated_device/stream_device.h"
#include "ptzdevice/stream_pump.h"

#include <boost/asio.hpp>

#include <string>

namespace ptzdevice {

// "4001", "127.0.0.1:4001", "[::1]:4001": an IP literal (no name is
// looked up) and a port, 0 for any free one. Throws std::invalid_argument.
boost::asio::ip::tcp::endpoint parseListenAddress(const std::string &text, const std::string &defaultAddress);

// "127.0.0.1:40123", "[::1]:40123".
std::string endpointText(const boost::asio::ip::tcp::endpoint &endpoint);

class TcpDevice {
public:
    // Binds and listens at once; throws boost::system::system_error if it cannot.
    TcpDevice(boost::asio::io_context &io, pddll::device::StreamDevice &device,
              const boost::asio::ip::tcp::endpoint &endpoint, ReadPace pace, bool once);

    boost::asio::ip::tcp::endpoint local() const { return acceptor_.local_endpoint(); }
    void start() { accept(); }

private:
    void accept();

    boost::asio::io_context &io_;
    pddll::device::StreamDevice &device_;
    boost::asio::ip::tcp::acceptor acceptor_;
    ReadPace pace_;
    bool once_;
};

}  // namespace ptzdevice
