// Where a device is: an endpoint URI, parsed strictly.
//   tcp:HOST:PORT               raw TCP, the way serial device servers and IP
//                               cameras take serial protocols; HOST is a name,
//                               an IPv4 address or [an IPv6 address]
//   serial:PORT[:BAUD[:FRAME]]  /dev/ttyUSB0, COM3, \\.\COM10; FRAME is data
//                               bits 5-8, parity N/E/O, stop bits 1/2 (8N1);
//                               9600 8N1 unless given
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace pddll::host::transport {

struct TcpEndpoint {
    std::string host;  // a name, an IPv4 address, or an IPv6 address without brackets
    std::uint16_t port = 0;
    bool operator==(const TcpEndpoint &other) const { return host == other.host && port == other.port; }
};

enum class Parity { none, even, odd };

struct SerialEndpoint {
    std::string port;  // as the system names it: "/dev/ttyUSB0", "COM3", "\\.\COM10"
    unsigned baud = 9600;
    unsigned dataBits = 8;  // 5-8
    Parity parity = Parity::none;
    unsigned stopBits = 1;  // 1 or 2
    bool operator==(const SerialEndpoint &other) const {
        return port == other.port && baud == other.baud && dataBits == other.dataBits && parity == other.parity &&
               stopBits == other.stopBits;
    }
};

using Endpoint = std::variant<TcpEndpoint, SerialEndpoint>;

// The baud rates a serial endpoint may name: those both Linux and Windows set.
inline constexpr unsigned kBaudRates[] = {110,   300,   600,    1200,   2400,   4800,  9600,
                                          19200, 38400, 57600, 115200, 230400, 460800, 921600};

// Throws TransportError of kind badUri, saying what is wrong and what to write.
Endpoint parseEndpoint(std::string_view uri);

// The endpoint as a URI, trailing defaults left out ("serial:COM3",
// "tcp:[::1]:4001"): the name every message of its connection starts with.
// parseEndpoint() gives the endpoint back from it.
std::string endpointName(const Endpoint &endpoint);

// "8N1".
std::string frameText(const SerialEndpoint &serial);

}  // namespace pddll::host::transport
