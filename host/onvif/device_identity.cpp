// The endpoint's identity, derived from the machine's id and where it listens.
#include "onvif/device_identity.h"

#include "onvif/host_network.h"

#include <openssl/sha.h>

#include <array>
#include <cstdio>
#include <fstream>

namespace pddll::host::onvif {

namespace {

// The namespace of the name-based UUIDs: the endpoint references of pddll's
// ONVIF endpoints (itself a fixed random UUID, so that no other system's names collide).
constexpr std::array<unsigned char, 16> kIdentityNamespace = {0x6b, 0x1f, 0x3c, 0x52, 0x9e, 0x07, 0x4d, 0x21,
                                                              0xa8, 0x44, 0x0c, 0x5e, 0x73, 0xd2, 0x19, 0xb6};

std::string hexOf(const unsigned char *bytes, size_t count, const char *separator) {
    std::string text;
    for (size_t at = 0; at < count; ++at) {
        char pair[3];
        std::snprintf(pair, sizeof pair, "%02x", bytes[at]);
        text += (at == 0 ? "" : separator) + std::string(pair);
    }
    return text;
}

}  // namespace

DeviceIdentity deriveIdentity(std::string_view machineId, std::string_view listenAddress, uint16_t port) {
    // Each part ends with a NUL, so that no two triples spell one name.
    std::string name(kIdentityNamespace.begin(), kIdentityNamespace.end());
    const std::string portText = std::to_string(port);  // outlives the loop, unlike a temporary in its list
    for (std::string_view part : {machineId, listenAddress, std::string_view(portText)}) {
        name.append(part);
        name.push_back('\0');
    }
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char *>(name.data()), name.size(), digest);
    unsigned char uuid[16];
    std::copy(digest, digest + 16, uuid);
    uuid[6] = (uuid[6] & 0x0F) | 0x50;  // version 5: name-based, SHA-1
    uuid[8] = (uuid[8] & 0x3F) | 0x80;  // the variant
    const std::string hex = hexOf(uuid, 16, "");
    DeviceIdentity identity;
    identity.endpointReference = "urn:uuid:" + hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
                                 hex.substr(16, 4) + "-" + hex.substr(20);
    identity.serialNumber = hexOf(digest + 10, 6, "");
    unsigned char mac[6];
    std::copy(digest + 14, digest + 20, mac);
    mac[0] = (mac[0] & 0xFC) | 0x02;  // locally administered, unicast
    identity.hwAddress = hexOf(mac, 6, ":");
    return identity;
}

std::string machineId() {
    for (const char *path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
        std::ifstream file(path);
        std::string id;
        if (file >> id && !id.empty()) return id;
    }
    return hostName();
}

}  // namespace pddll::host::onvif
