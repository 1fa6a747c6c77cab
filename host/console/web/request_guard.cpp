// The checks every request passes before it is routed.
#include "console/web/request_guard.h"

#include "console/web/access_token.h"
#include "console/web/http_text.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>

namespace pddll::host::console {

namespace http = boost::beast::http;

RequestGuard::RequestGuard(std::string token) : token_(std::move(token)) {}

void RequestGuard::allowHosts(std::vector<std::string> hosts) {
    for (auto &host : hosts) host = lowercase(host);
    allowedHosts_ = std::move(hosts);
}

bool RequestGuard::hostAllowed(std::string_view host) const {
    const std::string lower = lowercase(trimmed(host));
    return std::find(allowedHosts_.begin(), allowedHosts_.end(), lower) != allowedHosts_.end();
}

bool RequestGuard::authorized(const Request &request, std::string_view query, bool queryTokenAllowed) const {
    const auto header = request.find(http::field::authorization);
    if (header != request.end()) {
        const std::string_view value = trimmed(header->value());
        const size_t space = value.find(' ');
        if (space == std::string_view::npos || lowercase(value.substr(0, space)) != "bearer") return false;
        return tokenMatches(token_, trimmed(value.substr(space + 1)));
    }
    if (!queryTokenAllowed) return false;
    const auto offered = queryParameter(query, "token");
    return offered && tokenMatches(token_, *offered);
}

std::optional<Reply> RequestGuard::refuse(const Request &request) const {
    if (request.count(http::field::host) != 1 || !hostAllowed(request[http::field::host])) {
        return refusal(http::status::forbidden, "the Host header does not name this server");
    }
    const Target target = splitTarget(request.target());

    // What a browser loads by URL cannot carry a header: the page and the stream.
    const bool byUrl = request.method() == http::verb::get &&
                       (target.path == "/api/events" || !startsWith(target.path, "/api/"));
    if (!authorized(request, target.query, byUrl)) {
        Reply reply = refusal(http::status::unauthorized, "a valid token is required");
        reply.fields.emplace_back("WWW-Authenticate", "Bearer");
        return reply;
    }
    if (request.count(http::field::origin) > 1 ||
        (request.count(http::field::origin) == 1 &&
         lowercase(trimmed(request[http::field::origin])) != "http://" + lowercase(trimmed(request[http::field::host])))) {
        return refusal(http::status::forbidden, "requests from other origins are refused");
    }
    if (request.method() == http::verb::post) {
        // A form of another site can post, but never as application/json.
        const std::string type = lowercase(trimmed(request[http::field::content_type]));
        if (std::string_view(type).substr(0, std::min(type.find(';'), type.size())) != "application/json") {
            return refusal(http::status::unsupported_media_type, "the body must be application/json");
        }
    }
    return std::nullopt;
}

}  // namespace pddll::host::console
