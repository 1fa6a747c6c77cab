// The JSON replies the console's web side answers with.
#include "console/web/reply.h"

#include <nlohmann/json.hpp>

namespace pddll::host::console {

Reply refusal(boost::beast::http::status status, std::string_view message) {
    Reply reply;
    reply.status = status;
    reply.body = nlohmann::json{{"error", message}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return reply;
}

Reply jsonReply(boost::beast::http::status status, std::string body) {
    Reply reply;
    reply.status = status;
    reply.body = std::move(body);
    return reply;
}

}  // namespace pddll::host::console
