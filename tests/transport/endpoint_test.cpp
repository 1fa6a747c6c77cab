// Endpoint URIs: what each good one means, what each bad one is told, and
// that the name messages use parses back to the same endpoint.
#include "transport/endpoint.h"
#include "transport/fault.h"

#include <gtest/gtest.h>

namespace {

using namespace pddll::host::transport;

struct GoodUri {
    const char *uri;
    Endpoint expected;
    const char *name;  // endpointName() of it
};

SerialEndpoint serial(std::string port, unsigned baud = 9600, unsigned bits = 8, Parity parity = Parity::none,
                      unsigned stop = 1) {
    return SerialEndpoint{std::move(port), baud, bits, parity, stop};
}

const GoodUri kGood[] = {
    {"tcp:127.0.0.1:4001", TcpEndpoint{"127.0.0.1", 4001}, "tcp:127.0.0.1:4001"},
    {"tcp:192.168.0.250:10001", TcpEndpoint{"192.168.0.250", 10001}, "tcp:192.168.0.250:10001"},
    {"tcp:camera-7.example.com:23", TcpEndpoint{"camera-7.example.com", 23}, "tcp:camera-7.example.com:23"},
    {"tcp:localhost:65535", TcpEndpoint{"localhost", 65535}, "tcp:localhost:65535"},
    {"tcp:ptz.local.:1", TcpEndpoint{"ptz.local.", 1}, "tcp:ptz.local.:1"},
    {"tcp:[::1]:5000", TcpEndpoint{"::1", 5000}, "tcp:[::1]:5000"},
    {"tcp:[2001:db8::17]:4001", TcpEndpoint{"2001:db8::17", 4001}, "tcp:[2001:db8::17]:4001"},
    {"serial:/dev/ttyUSB0", serial("/dev/ttyUSB0"), "serial:/dev/ttyUSB0"},
    {"serial:COM3", serial("COM3"), "serial:COM3"},
    {"serial:\\\\.\\COM10", serial("\\\\.\\COM10"), "serial:\\\\.\\COM10"},
    {"serial:/dev/ttyUSB0:19200:8E1", serial("/dev/ttyUSB0", 19200, 8, Parity::even), "serial:/dev/ttyUSB0:19200:8E1"},
    {"serial:/dev/ttyS1:115200", serial("/dev/ttyS1", 115200), "serial:/dev/ttyS1:115200"},
    {"serial:COM4:4800:7o2", serial("COM4", 4800, 7, Parity::odd, 2), "serial:COM4:4800:7O2"},
    {"serial:/dev/ttyS0:300:5N1", serial("/dev/ttyS0", 300, 5), "serial:/dev/ttyS0:300:5N1"},
    {"serial:COM1:9600:8N1", serial("COM1"), "serial:COM1"},
    // Linux by-path names hold colons of their own.
    {"serial:/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0",
     serial("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"),
     "serial:/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0"},
    {"serial:/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400:8N1",
     serial("/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0", 38400),
     "serial:/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0:38400"},
    // A port name that ends like an option gets both options in its name.
    {"serial:/dev/odd:1:9600:8N1", serial("/dev/odd:1"), "serial:/dev/odd:1:9600:8N1"},
};

TEST(EndpointUri, GoodUrisMeanWhatTheySay) {
    for (const GoodUri &good : kGood) {
        SCOPED_TRACE(good.uri);
        try {
            const Endpoint endpoint = parseEndpoint(good.uri);
            EXPECT_EQ(endpoint, good.expected);
            EXPECT_EQ(endpointName(endpoint), good.name);
            EXPECT_EQ(parseEndpoint(endpointName(endpoint)), endpoint);
        } catch (const TransportError &error) {
            ADD_FAILURE() << error.what();
        }
    }
}

struct BadUri {
    const char *uri;
    const char *says;  // part of the message
};

const BadUri kBad[] = {
    {"", "no scheme"},
    {"/dev/ttyUSB0", "no scheme"},
    {"udp:10.0.0.1:4001", "unknown scheme 'udp'"},
    {"TCP:10.0.0.1:4001", "unknown scheme 'TCP'"},
    {"tcp:", "no :PORT"},
    {"tcp:camera", "no :PORT"},
    {"tcp::4001", "no host"},
    {"tcp:camera:", "the port '' is not a number from 1 to 65535"},
    {"tcp:camera:0", "the port '0' is not a number"},
    {"tcp:camera:65536", "the port '65536' is not a number"},
    {"tcp:camera:+80", "the port '+80'"},
    {"tcp:camera:80x", "the port '80x'"},
    {"tcp:camera:123456", "the port '123456'"},
    {"tcp:::1:4001", "an IPv6 address goes in brackets"},
    {"tcp:[::1]4001", "no :PORT after the IPv6 address"},
    {"tcp:[::1:4001", "'[' without ']'"},
    {"tcp:[10.0.0.1]:80", "'10.0.0.1' is not an IPv6 address"},
    {"tcp:[zz::1]:80", "'zz::1' is not an IPv6 address"},
    {"tcp:999.1.1.1:80", "'999.1.1.1' is neither a host name nor an IPv4 address"},
    {"tcp:10.0.0:80", "'10.0.0' is neither"},
    {"tcp:010.0.0.1:80", "'010.0.0.1' is neither"},
    {"tcp:10.0.0.1.5:80", "'10.0.0.1.5' is neither"},
    {"tcp:10.0.0.:80", "'10.0.0.' is neither"},
    {"tcp:bad_host:80", "'bad_host' is neither"},
    {"tcp:-camera:80", "'-camera' is neither"},
    {"tcp:camera..lan:80", "'camera..lan' is neither"},
    {"tcp:ca mera:80", "'ca mera' is neither"},
    {"tcp:cam\tera:80", "control character"},
    {"serial:", "no port"},
    {"serial::9600", "no port"},
    {"serial:COM3:12345", "the baud rate 12345 is not one of 110, 300"},
    {"serial:COM3:00009600", "the baud rate 00009600"},
    {"serial:COM3:9600:8X1", "parity other than N, E or O"},
    {"serial:COM3:9600:9N1", "data bits outside 5-8"},
    {"serial:COM3:9600:4N1", "data bits outside 5-8"},
    {"serial:COM3:9600:8N3", "stop bits other than 1 or 2"},
    {"serial:COM3:8N1", "the frame '8N1' needs a baud rate before it"},
    {"serial:COM3:8N1:9600", "the frame '8N1' needs a baud rate before it"},
    {"serial:COM3:9600:19200", "'19200' after the baud rate is not a frame"},
    {"serial:/dev/tty\nUSB0", "control character"},
};

TEST(EndpointUri, BadUrisAreRefusedSayingWhy) {
    for (const BadUri &bad : kBad) {
        SCOPED_TRACE(bad.uri);
        try {
            parseEndpoint(bad.uri);
            ADD_FAILURE() << "accepted";
        } catch (const TransportError &error) {
            const std::string message = error.what();
            EXPECT_EQ(error.kind(), FaultKind::badUri);
            EXPECT_EQ(message.rfind("'", 0), 0u) << message;  // names the URI first
            EXPECT_NE(message.find("bad device URI: "), std::string::npos) << message;
            EXPECT_NE(message.find(bad.says), std::string::npos) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

}  // namespace
