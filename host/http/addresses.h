// Addresses as a client should be given them: an IPv4 peer of a dual-stack
// socket ("::ffff:127.0.0.1") in its IPv4 form, and the host part of a URL.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>

namespace pddll::host::http {

// The IPv4 address inside a v4-mapped IPv6 one; any other unchanged.
boost::asio::ip::address plainAddress(const boost::asio::ip::address &address);
boost::asio::ip::tcp::endpoint plainEndpoint(const boost::asio::ip::tcp::endpoint &endpoint);

// "127.0.0.1" or "[::1]", as a URL names a host (v4-mapped ones in their IPv4 form).
std::string urlHost(const boost::asio::ip::address &address);

}  // namespace pddll::host::http
