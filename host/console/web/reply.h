// What a request is answered with, before it becomes an HTTP response: the
// guard's refusals, the routes' answers, or the turn into an event stream.
#pragma once

#include <boost/beast/http/status.hpp>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pddll::host::console {

struct Reply {
    boost::beast::http::status status = boost::beast::http::status::ok;
    std::string contentType = "application/json";
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    bool eventStream = false;  // the connection turns into an event stream
};

// {"error": message}, with that status.
Reply refusal(boost::beast::http::status status, std::string_view message);
Reply jsonReply(boost::beast::http::status status, std::string body);

}  // namespace pddll::host::console
