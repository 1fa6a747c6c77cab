// What the device service tells of the host's own network, read from the
// system each time it is asked: the interface a client reached the endpoint
// on, the host name, the name servers. Read only: ONVIF never changes them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::onvif {

struct HostInterface {
    std::string name;       // "eth0", "lo"
    std::string hwAddress;  // "02:42:ac:11:00:02"; all zeros for loopback
    int mtu = 0;            // 0: unknown
    std::string address;    // the address the client reached, as written: "127.0.0.1", "::1"
    int prefixLength = 0;
    bool ipv6 = false;
};

// The interface holding `address` (numeric, IPv4 or IPv6, an IPv4-mapped
// IPv6 address read as its IPv4 one), or nothing.
std::optional<HostInterface> interfaceHolding(std::string_view address);
std::string hostName();
// The numeric addresses of the resolver's name servers (/etc/resolv.conf), at most 16.
std::vector<std::string> nameServers();

}  // namespace pddll::host::onvif
