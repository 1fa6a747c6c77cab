// What refuses a request before any route sees it: the start-up token, a
// Host header that names this server, an Origin that is its own, and a JSON
// body type for what changes anything. A page of another site can then
// neither read nor drive the console.
#pragma once

#include "console/web/reply.h"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pddll::host::console {

using Request = boost::beast::http::request<boost::beast::http::string_body>;

class RequestGuard {
public:
    explicit RequestGuard(std::string token);

    // The Host values that name this server, once its port is known:
    // "127.0.0.1:8080", "localhost:8080".
    void allowHosts(std::vector<std::string> hosts);

    // The refusal (403, 401, 415), or nothing when the request may be routed.
    std::optional<Reply> refuse(const Request &request) const;

    const std::string &token() const { return token_; }

private:
    bool hostAllowed(std::string_view host) const;
    bool authorized(const Request &request, std::string_view query, bool queryTokenAllowed) const;

    const std::string token_;
    std::vector<std::string> allowedHosts_;  // lower case, "host:port"
};

}  // namespace pddll::host::console
