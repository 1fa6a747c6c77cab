// Addresses as a client should be given them.
#include "http/addresses.h"

#if !defined(_WIN32)
#include <ifaddrs.h>
#include <netinet/in.h>
#endif

#include <algorithm>
#include <iterator>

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

std::vector<ip::address> interfaceAddresses() {
    std::vector<ip::address> addresses;
#if !defined(_WIN32)
    ifaddrs *list = nullptr;
    if (getifaddrs(&list) != 0) return addresses;
    for (const ifaddrs *entry = list; entry != nullptr; entry = entry->ifa_next) {
        if (entry->ifa_addr == nullptr) continue;
        if (entry->ifa_addr->sa_family == AF_INET) {
            const auto *v4 = reinterpret_cast<const sockaddr_in *>(entry->ifa_addr);
            addresses.push_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (entry->ifa_addr->sa_family == AF_INET6) {
            const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(entry->ifa_addr);
            ip::address_v6::bytes_type bytes;
            std::copy(std::begin(v6->sin6_addr.s6_addr), std::end(v6->sin6_addr.s6_addr), bytes.begin());
            addresses.push_back(ip::address_v6(bytes));  // without its scope: a Host names none
        }
    }
    freeifaddrs(list);
#endif
    return addresses;
}

bool isLoopback(const ip::address &address) { return plainAddress(address).is_loopback(); }

}  // namespace pddll::host::http
