// What refuses a request before any route sees it: the start-up token, a
// Host header that names this server, an Origin that is its own, and a JSON
// body type for what changes anything. A page of another site can then
// neither read nor drive the console.
#pragma once

#include "console/web/reply.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <boost/asio/ip/address.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::console {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

class RequestGuard {
public:
    explicit RequestGuard(std::string token);

    // The Host values that name this server, once its port is known: the
    // names ("127.0.0.1", "localhost", "[::1]", a --host-name) with `port`;
    // with `ownAddresses` (a wildcard listener) also any address of this
    // machine, loopback or an interface's. Any other Host is refused, so
    // that a name rebound to this machine by a foreign DNS gains nothing.
    void allowHosts(std::vector<std::string> names, uint16_t port, bool ownAddresses);

    // The refusal (403, 401, 415), or nothing when the request may be routed.
    std::optional<Reply> refuse(const Request &request) const;

    const std::string &token() const { return token_; }

private:
    bool hostAllowed(std::string_view host) const;
    bool ownAddress(const std::string &literal) const;
    bool authorized(const Request &request, std::string_view query, bool queryTokenAllowed) const;

    const std::string token_;
    std::vector<std::string> allowedNames_;  // lower case, a URL's host part
    uint16_t port_ = 0;
    bool ownAddresses_ = false;
    // The interfaces' addresses, read again on a miss at most once a second
    // (an address the machine gained since); under addressesMutex_.
    mutable std::mutex addressesMutex_;
    mutable std::vector<boost::asio::ip::address> interfaceAddresses_;
    mutable std::chrono::steady_clock::time_point addressesRead_{};
};

}  // namespace pddll::host::console
