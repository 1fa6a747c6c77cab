// Parsing endpoint URIs (tcp:HOST:PORT, serial:PORT[:BAUD[:FRAME]]) and
// naming them back.
#include "transport/endpoint.h"

#include "transport/fault.h"

#include <boost/asio/ip/address_v6.hpp>

#include <algorithm>
#include <iterator>
#include <optional>
#include <vector>

namespace pddll::host::transport {

namespace {

constexpr const char *kForms = "tcp:HOST:PORT or serial:PORT[:BAUD[:FRAME]]";

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }
bool allDigits(std::string_view text) { return !text.empty() && std::all_of(text.begin(), text.end(), isDigit); }
bool frameShaped(std::string_view field) {
    return field.size() == 3 && isDigit(field[0]) && isLetter(field[1]) && isDigit(field[2]);
}

class UriParser {
public:
    explicit UriParser(std::string_view uri) : uri_(uri) {}

    Endpoint parse() const {
        if (std::any_of(uri_.begin(), uri_.end(), isControl)) bad("it holds a control character");
        const auto colon = uri_.find(':');
        if (colon == std::string_view::npos) bad(std::string("no scheme (write ") + kForms + ")");
        const std::string_view scheme = uri_.substr(0, colon), rest = uri_.substr(colon + 1);
        if (scheme == "tcp") return tcp(rest);
        if (scheme == "serial") return serial(rest);
        bad("unknown scheme '" + std::string(scheme) + "' (write " + kForms + ")");
    }

private:
    [[noreturn]] void bad(const std::string &why) const {
        std::string shown(uri_);
        std::replace_if(shown.begin(), shown.end(), isControl, '?');
        throw TransportError(makeFault(FaultKind::badUri, "'" + shown + "'", "bad device URI: " + why));
    }

    TcpEndpoint tcp(std::string_view rest) const {
        std::string_view host, port;
        if (!rest.empty() && rest.front() == '[') {
            const auto close = rest.find(']');
            if (close == std::string_view::npos) bad("'[' without ']' around the IPv6 address");
            host = rest.substr(1, close - 1);
            if (rest.substr(close + 1, 1) != ":") bad("no :PORT after the IPv6 address (write tcp:[ADDRESS]:PORT)");
            port = rest.substr(close + 2);
            boost::system::error_code error;
            boost::asio::ip::make_address_v6(std::string(host), error);
            if (error) bad("'" + std::string(host) + "' is not an IPv6 address");
        } else {
            const auto colon = rest.rfind(':');
            if (colon == std::string_view::npos) bad("no :PORT (write tcp:HOST:PORT)");
            host = rest.substr(0, colon);
            port = rest.substr(colon + 1);
            if (host.find(':') != std::string_view::npos) bad("an IPv6 address goes in brackets: tcp:[ADDRESS]:PORT");
            if (host.empty()) bad("no host (write tcp:HOST:PORT)");
            if (!validHost(host)) bad("'" + std::string(host) + "' is neither a host name nor an IPv4 address");
        }
        const auto number = decimal(port, 5);
        if (!number || *number < 1 || *number > 65535) {
            bad("the port '" + std::string(port) + "' is not a number from 1 to 65535");
        }
        return TcpEndpoint{std::string(host), static_cast<std::uint16_t>(*number)};
    }

    // Host names as RFC 1123 has them. All digits and dots must be four
    // decimal numbers 0-255: "10.0.0" and "010.0.0.1" are refused here, where
    // system address parsers read them as 10.0.0.0 and 8.0.0.1.
    static bool validHost(std::string_view host) {
        if (std::all_of(host.begin(), host.end(), [](char c) { return isDigit(c) || c == '.'; })) {
            return dottedQuad(host);
        }
        if (host.back() == '.') host.remove_suffix(1);  // a fully qualified name
        if (host.empty() || host.size() > 253) return false;
        for (std::size_t start = 0; start <= host.size();) {
            const auto end = std::min(host.find('.', start), host.size());
            const std::string_view label = host.substr(start, end - start);
            if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
            if (!std::all_of(label.begin(), label.end(), [](char c) { return isLetter(c) || isDigit(c) || c == '-'; })) {
                return false;
            }
            start = end + 1;
        }
        return true;
    }

    static bool dottedQuad(std::string_view host) {
        for (int part = 0; part < 4; ++part) {
            const auto dot = part < 3 ? host.find('.') : host.size();
            if (dot == std::string_view::npos) return false;
            const std::string_view number = host.substr(0, dot);
            const auto value = decimal(number, 3);
            if (!value || *value > 255 || (number.size() > 1 && number[0] == '0')) return false;  // 010 reads as octal
            host.remove_prefix(std::min(dot + 1, host.size()));
        }
        return host.empty();
    }

    static std::optional<unsigned long> decimal(std::string_view text, std::size_t maxDigits) {
        if (!allDigits(text) || text.size() > maxDigits) return std::nullopt;
        unsigned long value = 0;
        for (char c : text) value = value * 10 + static_cast<unsigned long>(c - '0');
        return value;
    }

    SerialEndpoint serial(std::string_view rest) const {
        // Options are taken from the right while they look like options, so
        // port names with colons in them (Linux by-path names) still work.
        std::vector<std::string_view> options;
        std::string_view port = rest;
        while (options.size() < 2) {
            const auto colon = port.rfind(':');
            if (colon == std::string_view::npos) break;
            const std::string_view field = port.substr(colon + 1);
            if (!allDigits(field) && !frameShaped(field)) break;
            options.insert(options.begin(), field);
            port = port.substr(0, colon);
        }
        if (port.empty()) bad("no port (write serial:PORT, e.g. serial:/dev/ttyUSB0 or serial:COM3)");

        SerialEndpoint serial{std::string(port)};
        if (options.empty()) return serial;
        if (!allDigits(options[0])) bad("the frame '" + std::string(options[0]) + "' needs a baud rate before it: serial:PORT:BAUD:FRAME");
        serial.baud = baud(options[0]);
        if (options.size() == 2) {
            if (!frameShaped(options[1])) bad("'" + std::string(options[1]) + "' after the baud rate is not a frame like 8N1");
            frame(options[1], serial);
        }
        return serial;
    }

    unsigned baud(std::string_view field) const {
        const auto value = decimal(field, 7);
        if (value && std::find(std::begin(kBaudRates), std::end(kBaudRates), *value) != std::end(kBaudRates)) {
            return static_cast<unsigned>(*value);
        }
        std::string rates;
        for (unsigned rate : kBaudRates) rates += (rates.empty() ? "" : ", ") + std::to_string(rate);
        bad("the baud rate " + std::string(field) + " is not one of " + rates);
    }

    void frame(std::string_view field, SerialEndpoint &serial) const {
        const char bits = field[0], parity = field[1], stop = field[2];
        if (bits < '5' || bits > '8') bad("the frame '" + std::string(field) + "' has data bits outside 5-8");
        serial.dataBits = static_cast<unsigned>(bits - '0');
        switch (parity) {
            case 'N': case 'n': serial.parity = Parity::none; break;
            case 'E': case 'e': serial.parity = Parity::even; break;
            case 'O': case 'o': serial.parity = Parity::odd; break;
            default: bad("the frame '" + std::string(field) + "' has a parity other than N, E or O");
        }
        if (stop != '1' && stop != '2') bad("the frame '" + std::string(field) + "' has stop bits other than 1 or 2");
        serial.stopBits = static_cast<unsigned>(stop - '0');
    }

    std::string_view uri_;
};

}  // namespace

Endpoint parseEndpoint(std::string_view uri) { return UriParser(uri).parse(); }

std::string frameText(const SerialEndpoint &serial) {
    const char parity = serial.parity == Parity::even ? 'E' : serial.parity == Parity::odd ? 'O' : 'N';
    return std::to_string(serial.dataBits) + parity + std::to_string(serial.stopBits);
}

std::string endpointName(const Endpoint &endpoint) {
    if (const auto *tcp = std::get_if<TcpEndpoint>(&endpoint)) {
        const bool v6 = tcp->host.find(':') != std::string::npos;
        return "tcp:" + (v6 ? "[" + tcp->host + "]" : tcp->host) + ":" + std::to_string(tcp->port);
    }
    const auto &serial = std::get<SerialEndpoint>(endpoint);
    const bool defaultFrame = frameText(serial) == "8N1";
    // A port name ending in what reads as an option ("...:1") gets both
    // options written out, so it parses back as the same port.
    const auto colon = serial.port.rfind(':');
    const std::string_view last = colon == std::string::npos ? "" : std::string_view(serial.port).substr(colon + 1);
    const bool ambiguous = allDigits(last) || frameShaped(last);
    std::string name = "serial:" + serial.port;
    if (serial.baud != 9600 || !defaultFrame || ambiguous) name += ":" + std::to_string(serial.baud);
    if (!defaultFrame || ambiguous) name += ":" + frameText(serial);
    return name;
}

}  // namespace pddll::host::transport
