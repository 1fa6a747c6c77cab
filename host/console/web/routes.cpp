// The console's routes: the page, the JSON API over the Backend, the event stream.
#include "console/web/routes.h"

#include "console/web/command_request.h"
#include "console/web/http_text.h"
#include "console/web/page_assets.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace pddll::host::console {

namespace http = boost::beast::http;

namespace {

constexpr const char *kTokenPlaceholder = "{{token}}";
constexpr size_t kMaxDeviceIdLength = 64;
constexpr const char *kPageSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

// A device id as the backend hands them out; anything else cannot name one.
bool plausibleDeviceId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxDeviceIdLength &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
           });
}

// A command the device's queue did not take: it never reaches the device.
Reply notTaken(const Submitted &submitted) {
    if (submitted.outcome != PushOutcome::full) {
        return refusal(http::status::service_unavailable,
                       "the device takes no commands: it was not opened, or the console is stopping");
    }
    Reply reply = refusal(http::status::service_unavailable,
                          "the device's queue is full: its driver or link is not keeping up");
    reply.fields.emplace_back("Retry-After", "1");  // the client may try again shortly
    return reply;
}

Reply wrongMethod(const char *allowed) {
    Reply reply = refusal(http::status::method_not_allowed, std::string("use ") + allowed);
    reply.fields.emplace_back("Allow", allowed);
    return reply;
}

}  // namespace

Routes::Routes(Backend &backend, std::string token) : backend_(backend), token_(std::move(token)) {}

Reply Routes::route(const Request &request) const {
    const std::string_view path = splitTarget(request.target()).path;
    const bool get = request.method() == http::verb::get;

    if (findPageAsset(path) != nullptr) return page(request, path);
    if (path == "/api/driver" || path == "/api/devices" || path == "/api/events") {
        if (!get) return wrongMethod("GET");
        if (path == "/api/driver") return jsonReply(http::status::ok, backend_.driverJson());
        if (path == "/api/devices") return jsonReply(http::status::ok, backend_.devicesJson());
        Reply reply;
        reply.eventStream = true;
        return reply;
    }

    constexpr std::string_view devices = "/api/devices/";
    if (startsWith(path, devices)) {
        const std::string_view rest = path.substr(devices.size());
        const size_t slash = rest.find('/');
        const std::string_view device = rest.substr(0, slash);
        const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
        if (action == "command" || action == "reopen") {
            if (request.method() != http::verb::post) return wrongMethod("POST");
            return action == "command" ? command(request, device) : reopen(request, device);
        }
    }
    return refusal(http::status::not_found, "no such resource");
}

Reply Routes::page(const Request &request, std::string_view path) const {
    if (request.method() != http::verb::get) return wrongMethod("GET");
    const PageAsset *asset = findPageAsset(path);
    Reply reply;
    reply.contentType = std::string(asset->contentType);
    reply.body = std::string(asset->body);
    if (startsWith(asset->contentType, "text/html")) {
        for (size_t at; (at = reply.body.find(kTokenPlaceholder)) != std::string::npos;) {
            reply.body.replace(at, std::string_view(kTokenPlaceholder).size(), token_);
        }
        reply.fields.emplace_back("Content-Security-Policy", kPageSecurityPolicy);
    }
    return reply;
}

Reply Routes::command(const Request &request, std::string_view device) const {
    auto parsed = parseCommandRequest(request.body());
    if (auto *error = std::get_if<RequestError>(&parsed)) return refusal(http::status::bad_request, error->message);
    const std::string id(device);
    if (!plausibleDeviceId(id) || !backend_.hasDevice(id)) return refusal(http::status::not_found, "no such device");
    const Submitted submitted = backend_.submit(id, std::get<Operation>(parsed));
    if (submitted.outcome == PushOutcome::queued) return jsonReply(http::status::accepted, R"({"queued":true})");
    if (submitted.outcome == PushOutcome::replacedMove) {
        return jsonReply(http::status::accepted, nlohmann::json{{"queued", true}, {"replaced", submitted.replacedCall}}.dump(
                                                     -1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    return notTaken(submitted);
}

Reply Routes::reopen(const Request &request, std::string_view device) const {
    if (!trimmed(request.body()).empty()) {
        const auto body = nlohmann::json::parse(request.body(), nullptr, false);
        if (body.is_discarded() || !body.is_object() || !body.empty()) {
            return refusal(http::status::bad_request, "reopen takes no arguments (an empty body or {})");
        }
    }
    const std::string id(device);
    if (!plausibleDeviceId(id) || !backend_.hasDevice(id)) return refusal(http::status::not_found, "no such device");
    const Submitted submitted = backend_.reopen(id);
    if (submitted.outcome == PushOutcome::queued) return jsonReply(http::status::accepted, R"({"reopening":true})");
    return notTaken(submitted);
}

}  // namespace pddll::host::console
