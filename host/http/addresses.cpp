// Addresses as a client should be given them.
#include "http/addresses.h"

namespace pddll::host::http {

namespace ip = boost::asio::ip;

ip::address plainAddress(const ip::address &address) {
    if (address.is_v6() && address.to_v6().is_v4_mapped()) {
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    }
    return address;
}

ip::tcp::endpoint plainEndpoint(const ip::tcp::endpoint &endpoint) {
    return {plainAddress(endpoint.address()), endpoint.port()};
}

std::string urlHost(const ip::address &address) {
    const ip::address plain = plainAddress(address);
    return plain.is_v6() ? "[" + plain.to_string() + "]" : plain.to_string();
}

}  // namespace pddll::host::http
