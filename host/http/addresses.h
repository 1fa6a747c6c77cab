// Addresses as a client should be given them: an IPv4 peer of a dual-stack
// socket ("::ffff:127.0.0.1") in its IPv4 form, and the host part of a URL;
// and the machine's own addresses, by which a wildcard listener is reached.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <vector>

namespace pddll::host::http {

// The IPv4 address inside a v4-mapped IPv6 one; any other unchanged.
boost::asio::ip::address plainAddress(const boost::asio::ip::address &address);
boost::asio::ip::tcp::endpoint plainEndpoint(const boost::asio::ip::tcp::endpoint &endpoint);

// "127.0.0.1" or "[::1]", as a URL names a host (v4-mapped ones in their IPv4 form).
std::string urlHost(const boost::asio::ip::address &address);

// The addresses of this machine's interfaces as they are now (loopback's
// among them); on Windows none yet: loopback only, through isLoopback.
std::vector<boost::asio::ip::address> interfaceAddresses();
// 127.0.0.0/8 (every one of which is this machine's on Linux) and ::1, v4-mapped ones too.
bool isLoopback(const boost::asio::ip::address &address);

}  // namespace pddll::host::http
