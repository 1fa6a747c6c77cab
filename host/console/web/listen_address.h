// Where the console listens, as given on the command line: "127.0.0.1:8080",
// "[::1]:8080" or "localhost:8080" (port 0: any free one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pddll::host::console {

struct ListenAddress {
    std::string address = "127.0.0.1";  // a numeric IPv4 or IPv6 address
    uint16_t port = 8080;
};

// Nothing when the text is not an address literal (or localhost) and a port.
std::optional<ListenAddress> parseListenAddress(std::string_view text);

}  // namespace pddll::host::console
