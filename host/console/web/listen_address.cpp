#include "console/web/listen_address.h"

#include <boost/asio/ip/address.hpp>

#include <charconv>

namespace pddll::host::console {

std::optional<ListenAddress> parseListenAddress(std::string_view text) {
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view portText = text.substr(colon + 1);

    ListenAddress listen;
    const char *end = portText.data() + portText.size();
    const auto [ptr, error] = std::from_chars(portText.data(), end, listen.port);
    if (portText.empty() || error != std::errc() || ptr != end) return std::nullopt;

    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    if (host == "localhost" && !bracketed) {
        listen.address = "127.0.0.1";
        return listen;
    }
    boost::system::error_code invalid;
    const auto address = boost::asio::ip::make_address(std::string(host), invalid);
    if (invalid || address.is_v6() != bracketed) return std::nullopt;
    listen.address = address.to_string();
    return listen;
}

}  // namespace pddll::host::console
