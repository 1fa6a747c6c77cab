// The checks every request passes before it is routed.
#include "console/web/request_guard.h"

#include "console/web/access_token.h"
#include "console/web/http_text.h"
#include "http/addresses.h"

#include <boost/beast/http/field.hpp>

#include <algorithm>

namespace pddll::host::console {

namespace http = boost::beast::http;
namespace web = pddll::host::http;

RequestGuard::RequestGuard(std::string token) : token_(std::move(token)) {}

void RequestGuard::allowHosts(std::vector<std::string> names, uint16_t port, bool ownAddresses) {
    for (auto &name : names) name = lowercase(name);
    allowedNames_ = std::move(names);
    port_ = port;
    ownAddresses_ = ownAddresses;
    if (ownAddresses_) {
        interfaceAddresses_ = web::interfaceAddresses();
        addressesRead_ = std::chrono::steady_clock::now();
    }
}

bool RequestGuard::ownAddress(const std::string &literal) const {
    const bool bracketed = literal.size() > 2 && literal.front() == '[' && literal.back() == ']';
    boost::system::error_code invalid;
    const auto address = boost::asio::ip::make_address(bracketed ? literal.substr(1, literal.size() - 2) : literal, invalid);
    if (invalid || address.is_v6() != bracketed) return false;  // a name, or an address not as a URL writes it
    if (web::isLoopback(address)) return true;
    const std::lock_guard<std::mutex> lock(addressesMutex_);
    const auto known = [&] {
        return std::find(interfaceAddresses_.begin(), interfaceAddresses_.end(), address) != interfaceAddresses_.end();
    };
    if (known()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now - addressesRead_ < std::chrono::seconds(1)) return false;
    interfaceAddresses_ = web::interfaceAddresses();
    addressesRead_ = now;
    return known();
}

bool RequestGuard::hostAllowed(std::string_view value) const {
    const std::string host = lowercase(trimmed(value));
    // host:port, where a browser leaves out port 80; an IPv6 host in brackets.
    const size_t colon = host.rfind(':');
    const bool hasPort = colon != std::string::npos && host.find(']', colon) == std::string::npos;
    const std::string name = hasPort ? host.substr(0, colon) : host;
    if (hasPort ? host.substr(colon + 1) != std::to_string(port_) : port_ != 80) return false;
    if (std::find(allowedNames_.begin(), allowedNames_.end(), name) != allowedNames_.end()) return true;
    return ownAddresses_ && ownAddress(name);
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
    // An empty POST (a reopen, a stop) may come without a type: it carries nothing a form could forge.
    const bool emptyUntyped = request.body().empty() && request.count(http::field::content_type) == 0;
    if (request.method() == http::verb::post && !emptyUntyped) {
        // A form of another site can post, but never as application/json.
        const std::string type = lowercase(trimmed(request[http::field::content_type]));
        if (std::string_view(type).substr(0, std::min(type.find(';'), type.size())) != "application/json") {
            return refusal(http::status::unsupported_media_type, "the body must be application/json");
        }
    }
    return std::nullopt;
}

}  // namespace pddll::host::console
