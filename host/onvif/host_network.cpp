// The host's network as getifaddrs(), ioctl() and the resolver's file say.
#include "onvif/host_network.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>

namespace pddll::host::onvif {

namespace {

int prefixOf(const unsigned char *mask, size_t bytes) {
    int length = 0;
    for (size_t i = 0; i < bytes; ++i) {
        for (int bit = 7; bit >= 0 && (mask[i] >> bit) & 1; --bit) ++length;
        if (mask[i] != 0xFF) break;
    }
    return length;
}

int mtuOf(const std::string &name) {
    const int probe = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (probe < 0) return 0;
    ifreq request{};
    std::snprintf(request.ifr_name, sizeof request.ifr_name, "%s", name.c_str());
    const int mtu = ioctl(probe, SIOCGIFMTU, &request) == 0 ? request.ifr_mtu : 0;
    close(probe);
    return mtu;
}

std::string hardwareAddress(const ifaddrs *all, const std::string &name) {
    for (const ifaddrs *each = all; each; each = each->ifa_next) {
        if (!each->ifa_addr || each->ifa_addr->sa_family != AF_PACKET || name != each->ifa_name) continue;
        const auto *link = reinterpret_cast<const sockaddr_ll *>(each->ifa_addr);
        if (link->sll_halen != 6) break;
        char text[18];
        std::snprintf(text, sizeof text, "%02x:%02x:%02x:%02x:%02x:%02x", link->sll_addr[0], link->sll_addr[1], link->sll_addr[2],
                      link->sll_addr[3], link->sll_addr[4], link->sll_addr[5]);
        return text;
    }
    return "00:00:00:00:00:00";
}

}  // namespace

std::optional<HostInterface> interfaceHolding(std::string_view given) {
    std::string address(given);
    if (address.rfind("::ffff:", 0) == 0 && address.find('.') != std::string::npos) address = address.substr(7);
    in_addr v4{};
    in6_addr v6{};
    const bool isV4 = inet_pton(AF_INET, address.c_str(), &v4) == 1;
    if (!isV4 && inet_pton(AF_INET6, address.c_str(), &v6) != 1) return std::nullopt;
    ifaddrs *raw = nullptr;
    if (getifaddrs(&raw) != 0) return std::nullopt;
    const std::unique_ptr<ifaddrs, void (*)(ifaddrs *)> all(raw, freeifaddrs);
    for (const ifaddrs *each = raw; each; each = each->ifa_next) {
        if (!each->ifa_addr) continue;
        HostInterface found;
        if (isV4 && each->ifa_addr->sa_family == AF_INET) {
            const auto *in = reinterpret_cast<const sockaddr_in *>(each->ifa_addr);
            if (in->sin_addr.s_addr != v4.s_addr) continue;
            if (each->ifa_netmask) {
                found.prefixLength = prefixOf(reinterpret_cast<const unsigned char *>(
                                                  &reinterpret_cast<const sockaddr_in *>(each->ifa_netmask)->sin_addr),
                                              4);
            }
        } else if (!isV4 && each->ifa_addr->sa_family == AF_INET6) {
            const auto *in = reinterpret_cast<const sockaddr_in6 *>(each->ifa_addr);
            if (std::memcmp(&in->sin6_addr, &v6, sizeof v6) != 0) continue;
            found.ipv6 = true;
            if (each->ifa_netmask) {
                found.prefixLength = prefixOf(reinterpret_cast<const unsigned char *>(
                                                  &reinterpret_cast<const sockaddr_in6 *>(each->ifa_netmask)->sin6_addr),
                                              16);
            }
        } else {
            continue;
        }
        found.name = each->ifa_name;
        found.address = address;
        found.hwAddress = hardwareAddress(raw, found.name);
        found.mtu = mtuOf(found.name);
        return found;
    }
    return std::nullopt;
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

std::vector<std::string> nameServers() {
    std::vector<std::string> servers;
    std::ifstream file("/etc/resolv.conf");
    std::string line;
    for (int lines = 0; lines < 1000 && servers.size() < 16 && std::getline(file, line); ++lines) {
        char word[64] = {}, value[64] = {};
        if (std::sscanf(line.c_str(), "%63s %63s", word, value) != 2 || std::strcmp(word, "nameserver") != 0) continue;
        in6_addr parsed{};
        if (inet_pton(AF_INET, value, &parsed) == 1 || inet_pton(AF_INET6, value, &parsed) == 1) servers.push_back(value);
    }
    return servers;
}

}  // namespace pddll::host::onvif
