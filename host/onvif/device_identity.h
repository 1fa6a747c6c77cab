// What names the endpoint as one device to ONVIF clients: its WS-Discovery
// endpoint reference, its serial number and the hardware address it reports.
// Clients key their entries on these (the endpoint reference, often the MAC),
// so each must stay the same across restarts and differ between two serves
// on one machine.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pddll::host::onvif {

struct DeviceIdentity {
    std::string endpointReference;  // "urn:uuid:..."; empty: discovery makes a random one for its run
    std::string serialNumber = "1";
    std::string hwAddress;  // "02:..."; empty: the reached interface's own
};

// The identity of the endpoint listening at `listenAddress`:`port` on the
// machine named by `machineId`. Derived, not stored: the same three give the
// same identity on every start, with no file to keep (and serve's state file
// is optional); two serves on one machine cannot listen on the same address
// and port, so their identities differ. A name-based UUID (SHA-1, version 5)
// of the three is the endpoint reference; its bytes give the serial and a
// locally administered unicast MAC, which no interface's real one can be.
DeviceIdentity deriveIdentity(std::string_view machineId, std::string_view listenAddress, uint16_t port);

// This machine's id: /etc/machine-id, else D-Bus's copy, else the host name.
std::string machineId();

}  // namespace pddll::host::onvif
