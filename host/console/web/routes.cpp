// The console's routes: the page, the JSON API over the device core, the event stream.
#include "console/web/routes.h"

#include "console/web/command_request.h"
#include "console/web/device_json.h"
#include "console/web/http_text.h"
#include "console/web/openapi.h"
#include "console/web/page_assets.h"
#include "http/gate.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <memory>

namespace pddll::host::console {

namespace http = boost::beast::http;

namespace {

constexpr const char *kTokenPlaceholder = "{{token}}";
constexpr size_t kMaxDeviceIdLength = 64;
// The page loads nothing but its own files, and images from the cameras' snapshots.
std::string pageSecurityPolicy(const DeviceExtrasById &extras) {
    std::string images = "'self' data:";
    for (const auto &[id, extra] : extras) {
        // http(s)://HOST[:PORT] of the snapshot, without user or path; one
        // that holds anything a source expression cannot is left out.
        const std::string_view uri = extra.snapshotUri;
        const size_t scheme = uri.find("://");
        if (scheme == std::string_view::npos) continue;
        std::string_view authority = uri.substr(scheme + 3);
        authority = authority.substr(0, authority.find_first_of("/?#"));
        if (const size_t user = authority.rfind('@'); user != std::string_view::npos) authority = authority.substr(user + 1);
        const bool sound = !authority.empty() && std::all_of(authority.begin(), authority.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']';
        });
        const std::string origin = std::string(uri.substr(0, scheme + 3)) + std::string(authority);
        if (sound && images.find(" " + origin) == std::string::npos) images += " " + origin;
    }
    return "default-src 'none'; script-src 'self'; style-src 'self'; img-src " + images +
           "; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// A device id as the core hands them out; anything else cannot name one.
bool plausibleDeviceId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxDeviceIdLength &&
           std::all_of(id.begin(), id.end(), [](char c) {
               return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
           });
}

Reply wrongMethod(const char *allowed) {
    Reply reply = refusal(http::status::method_not_allowed, std::string("use ") + allowed);
    reply.fields.emplace_back("Allow", allowed);
    return reply;
}

// A body of reopen and stop: empty, {} or {"wait": true|false}. The wait
// asked for, or nothing when the body is none of these.
std::optional<bool> waitOnlyBody(std::string_view text) {
    if (trimmed(text).empty()) return false;
    const auto body = nlohmann::json::parse(text, nullptr, false);
    const bool onlyWait = body.is_object() && body.size() == 1 && body.contains("wait") && body["wait"].is_boolean();
    if (body.is_discarded() || !body.is_object() || !(body.empty() || onlyWait)) return std::nullopt;
    return onlyWait && body["wait"].get<bool>();
}

}  // namespace

http::status outcomeStatus(const devices::Outcome &outcome) {
    using devices::Outcome;
    using devices::Refusal;
    switch (outcome.kind) {
        case Outcome::Kind::called: return http::status::ok;
        case Outcome::Kind::replaced: return http::status::conflict;
        case Outcome::Kind::timedOut: return http::status::gateway_timeout;
        case Outcome::Kind::driverFailed: return http::status::bad_gateway;
        case Outcome::Kind::refused: break;
    }
    switch (outcome.refusal) {
        case Refusal::driverRefused: return http::status::unprocessable_entity;
        case Refusal::notOpen:
        case Refusal::linkDown: return http::status::conflict;
        case Refusal::invalid: return http::status::bad_request;
        case Refusal::noSuchDevice: return http::status::not_found;
        case Refusal::queueFull:
        case Refusal::stopping:
        case Refusal::none: break;
    }
    return http::status::service_unavailable;  // never reached the device: the client may try again
}

namespace {

Reply outcomeReply(const devices::Outcome &outcome) {
    Reply reply = jsonReply(outcomeStatus(outcome), outcomeJson(outcome));
    if (outcome.kind == devices::Outcome::Kind::refused && outcome.refusal == devices::Refusal::queueFull) {
        reply.fields.emplace_back("Retry-After", "1");  // the client may try again shortly
    }
    return reply;
}

}  // namespace

Routes::Routes(boost::asio::io_context &io, devices::DeviceCore &core, std::string token,
               std::chrono::milliseconds outcomeWait, DeviceExtrasById extras)
    : io_(io), core_(core), token_(std::move(token)), outcomeWait_(outcomeWait), extras_(std::move(extras)),
      pageSecurityPolicy_(pageSecurityPolicy(extras_)) {}

void Routes::route(const Request &request, Respond respond) const {
    const std::string_view path = splitTarget(request.target()).path;
    const bool get = request.method() == http::verb::get;

    if (findPageAsset(path) != nullptr) return respond(page(request, path));
    if (path == "/api/stop") {
        if (request.method() != http::verb::post) return respond(wrongMethod("POST"));
        return stopAll(request, std::move(respond));
    }
    if (path == "/api/driver" || path == "/api/devices" || path == "/api/state" || path == "/api/events" ||
        path == "/api/openapi.json") {
        if (!get) return respond(wrongMethod("GET"));
        if (path == "/api/driver") return respond(jsonReply(http::status::ok, driverJson(core_.driver())));
        if (path == "/api/devices") return respond(jsonReply(http::status::ok, devicesJson(core_.devices(), extras_)));
        if (path == "/api/state") return respond(jsonReply(http::status::ok, keptStateJson(core_.keptState())));
        if (path == "/api/openapi.json") return respond(jsonReply(http::status::ok, openApiDocumentFor(request[http::field::host])));
        Reply reply;
        reply.eventStream = true;
        return respond(std::move(reply));
    }

    constexpr std::string_view devices = "/api/devices/";
    if (startsWith(path, devices)) {
        const std::string_view rest = path.substr(devices.size());
        const size_t slash = rest.find('/');
        const std::string_view device = rest.substr(0, slash);
        const std::string_view action = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
        if (action == "command" || action == "reopen" || action == "stop") {
            if (request.method() != http::verb::post) return respond(wrongMethod("POST"));
            if (action == "command") return command(request, device, std::move(respond));
            if (action == "reopen") {
                return deviceAction(request, device, std::move(respond), "reopen",
                                    [this](const std::string &id, devices::OutcomeHandler done) { return core_.reopen(id, std::move(done)); });
            }
            return deviceAction(request, device, std::move(respond), "stop",
                                [this](const std::string &id, devices::OutcomeHandler done) { return core_.stopMoving(id, std::move(done)); });
        }
        constexpr std::string_view presets = "presets/";
        if (startsWith(action, presets)) return respond(preset(request, std::string(device), action.substr(presets.size())));
    }
    respond(refusal(http::status::not_found, "no such resource"));
}

Reply Routes::preset(const Request &request, const std::string &device, std::string_view rest) const {
    const size_t slash = rest.find('/');
    const std::string_view digits = rest.substr(0, slash);
    const std::string_view what = slash == std::string_view::npos ? "" : rest.substr(slash + 1);
    int32_t number = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() || (what != "" && what != "name")) {
        return refusal(http::status::not_found, "no such resource");
    }
    const bool renaming = what == "name";
    if (request.method() != (renaming ? http::verb::post : http::verb::delete_)) return wrongMethod(renaming ? "POST" : "DELETE");
    if (!plausibleDeviceId(device) || !core_.hasDevice(device)) return refusal(http::status::not_found, "no such device");
    const auto stored = [&] {
        const std::optional<devices::DeviceState> state = core_.device(device);
        return state && std::any_of(state->presets.begin(), state->presets.end(),
                                    [number](const devices::StoredPreset &preset) { return preset.number == number; });
    };
    const std::string notStored = "preset " + std::to_string(number) + " is not stored";
    if (!renaming) {
        if (!core_.forgetPreset(device, number)) return refusal(http::status::not_found, notStored);
        return jsonReply(http::status::ok, nlohmann::json{{"device", device}, {"preset", number}, {"forgotten", true}}.dump());
    }
    const auto body = nlohmann::json::parse(request.body(), nullptr, false);
    if (body.is_discarded() || !body.is_object() || body.size() != 1 || !body.contains("name") || !body["name"].is_string()) {
        return refusal(http::status::bad_request, "a rename takes {\"name\": \"...\"} and nothing else");
    }
    if (!stored()) return refusal(http::status::not_found, notStored);
    const std::string name = body["name"].get<std::string>();
    if (const std::optional<std::string> fault = core_.renamePreset(device, number, name)) {
        return refusal(stored() ? http::status::bad_request : http::status::not_found, *fault);
    }
    return jsonReply(http::status::ok, nlohmann::json{{"device", device}, {"preset", number}, {"name", name}}.dump());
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
        reply.fields.emplace_back("Content-Security-Policy", pageSecurityPolicy_);
    }
    return reply;
}

void Routes::answer(bool wait, Respond respond,
                    const std::function<devices::Submitted(devices::OutcomeHandler)> &submit) const {
    if (!wait) {
        const devices::Submitted submitted = submit({});
        if (submitted.settled) return respond(outcomeReply(*submitted.settled));
        nlohmann::json body = {{"queued", true}, {"id", submitted.id}};
        if (submitted.replaced != 0) body["replaced"] = submitted.replaced;
        return respond(jsonReply(http::status::accepted, body.dump()));
    }
    // The outcome and the end of the wait race: whichever comes first answers.
    // The timer keeps to a strand of its own, held only there: the outcome's
    // thread, which may come after the loop went, keeps the answer and a weak
    // reference, and cancels the timer through the loop's gate.
    struct Waiting {
        explicit Waiting(Respond answer) : respond(std::move(answer)) {}
        Respond respond;
        std::atomic<bool> answered{false};
        bool claim() { return !answered.exchange(true); }
    };
    auto waiting = std::make_shared<Waiting>(std::move(respond));
    auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(io_));
    const devices::Submitted submitted = submit([waiting, weakTimer = std::weak_ptr(timer), gate = host::http::Gate::of(io_)](
                                                    const devices::Outcome &outcome) {
        if (!waiting->claim()) return;
        gate->pass([&] {
            auto held = weakTimer.lock();
            if (!held) return;
            const auto executor = held->get_executor();
            boost::asio::post(executor, [held = std::move(held)] { held->cancel(); });
        });
        waiting->respond(outcomeReply(outcome));
    });
    if (submitted.settled) {
        if (waiting->claim()) waiting->respond(outcomeReply(*submitted.settled));
        return;
    }
    const devices::CommandId id = submitted.id;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.3g", static_cast<double>(outcomeWait_.count()) / 1000.0);
    boost::asio::dispatch(timer->get_executor(), [waiting, timer, id, wait = std::string(seconds), after = outcomeWait_] {
        if (waiting->answered) return;  // the outcome came first
        timer->expires_after(after);
        timer->async_wait([waiting, timer, id, wait](const boost::system::error_code &error) {
            if (error || !waiting->claim()) return;
            nlohmann::json body = {{"id", id}, {"outcome", "pending"},
                                   {"error", "no outcome within " + wait + " s: it comes as an event with this id"}};
            waiting->respond(jsonReply(http::status::gateway_timeout, body.dump()));
        });
    });
}

void Routes::command(const Request &request, std::string_view device, Respond respond) const {
    auto parsed = parseCommandRequest(request.body());
    if (auto *error = std::get_if<RequestError>(&parsed)) {
        return respond(refusal(http::status::bad_request, error->message));
    }
    const std::string id(device);
    if (!plausibleDeviceId(id) || !core_.hasDevice(id)) return respond(refusal(http::status::not_found, "no such device"));
    const CommandRequest command = std::get<CommandRequest>(std::move(parsed));
    answer(command.wait, std::move(respond), [&](devices::OutcomeHandler done) {
        return core_.submit(id, command.operation, std::move(done), command.options);
    });
}

void Routes::deviceAction(const Request &request, std::string_view device, Respond respond, const char *action,
                          const std::function<devices::Submitted(const std::string &, devices::OutcomeHandler)> &submit) const {
    const std::optional<bool> wait = waitOnlyBody(request.body());
    if (!wait) {
        return respond(refusal(http::status::bad_request,
                               std::string(action) + " takes no arguments but \"wait\" (an empty body, {} or {\"wait\": true})"));
    }
    const std::string id(device);
    if (!plausibleDeviceId(id) || !core_.hasDevice(id)) return respond(refusal(http::status::not_found, "no such device"));
    answer(*wait, std::move(respond), [&](devices::OutcomeHandler done) { return submit(id, std::move(done)); });
}

void Routes::stopAll(const Request &request, Respond respond) const {
    const std::optional<bool> wait = waitOnlyBody(request.body());
    if (!wait) {
        return respond(refusal(http::status::bad_request, "stop takes no arguments but \"wait\" (an empty body, {} or {\"wait\": true})"));
    }
    // Every device that moves by speed is stopped; one that moves to
    // positions has nothing to stop and is listed as skipped. The answer
    // lists each as its own stop would answer it, once all are known. As a
    // single command's wait does, the timer keeps to its strand, held only
    // there; the outcomes' threads hold it weakly and cancel it through the
    // loop's gate.
    struct Gathering {
        explicit Gathering(Respond answer) : respond(std::move(answer)) {}
        Respond respond;
        std::mutex mutex;
        nlohmann::json entries = nlohmann::json::array();
        size_t waiting = 0;
        bool answered = false;

        // Under mutex; true once: the caller answers.
        bool claimIfDone() {
            if (answered || waiting > 0) return false;
            answered = true;
            return true;
        }
        void answer() { respond(jsonReply(http::status::ok, nlohmann::json{{"devices", entries}}.dump())); }
    };
    auto gathering = std::make_shared<Gathering>(std::move(respond));
    auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(io_));
    std::vector<devices::DeviceState> devices = core_.devices();
    {
        std::lock_guard<std::mutex> lock(gathering->mutex);
        for (const devices::DeviceState &device : devices) {
            nlohmann::json entry = {{"device", device.id}};
            if (device.moves == MoveMode::position) entry["skipped"] = "it moves to positions: nothing to stop";
            gathering->entries.push_back(std::move(entry));
        }
        gathering->waiting = *wait ? devices.size() : 0;  // a skipped device is counted off below
    }
    for (size_t index = 0; index < devices.size(); ++index) {
        const auto settle = [gathering, index, weakTimer = std::weak_ptr(timer),
                             gate = host::http::Gate::of(io_)](const nlohmann::json &result) {
            bool done = false;
            {
                std::lock_guard<std::mutex> lock(gathering->mutex);
                if (gathering->answered) return;
                for (const auto &item : result.items()) gathering->entries[index][item.key()] = item.value();
                if (gathering->waiting > 0) --gathering->waiting;
                done = gathering->claimIfDone();
            }
            if (!done) return;
            gate->pass([&] {
                auto held = weakTimer.lock();
                if (!held) return;
                const auto executor = held->get_executor();
                boost::asio::post(executor, [held = std::move(held)] { held->cancel(); });
            });
            gathering->answer();
        };
        if (devices[index].moves == MoveMode::position) {
            if (*wait) settle(nlohmann::json::object());
            continue;
        }
        devices::OutcomeHandler done;
        if (*wait) done = [settle](const devices::Outcome &outcome) { settle(nlohmann::json::parse(outcomeJson(outcome))); };
        const devices::Submitted submitted = core_.stopMoving(devices[index].id, done);
        if (submitted.settled) {
            if (*wait) {
                settle(nlohmann::json::parse(outcomeJson(*submitted.settled)));
            } else {
                const nlohmann::json outcome = nlohmann::json::parse(outcomeJson(*submitted.settled));
                std::lock_guard<std::mutex> lock(gathering->mutex);
                for (const auto &item : outcome.items()) gathering->entries[index][item.key()] = item.value();
            }
        } else {
            std::lock_guard<std::mutex> lock(gathering->mutex);
            gathering->entries[index]["id"] = submitted.id;
            if (!*wait) gathering->entries[index]["queued"] = true;
        }
    }
    bool done = false;
    {
        std::lock_guard<std::mutex> lock(gathering->mutex);
        done = gathering->claimIfDone();
    }
    if (done) return gathering->answer();
    // What has no outcome once the wait is over is said to be pending, as a
    // single command's wait says it.
    boost::asio::dispatch(timer->get_executor(), [gathering, timer, after = outcomeWait_] {
        timer->expires_after(after);
        timer->async_wait([gathering, timer](const boost::system::error_code &error) {
            if (error) return;
            {
                std::lock_guard<std::mutex> lock(gathering->mutex);
                if (gathering->answered) return;
                gathering->answered = true;
                for (auto &entry : gathering->entries) {
                    if (!entry.contains("outcome") && !entry.contains("skipped")) entry["outcome"] = "pending";
                }
            }
            gathering->answer();
        });
    });
}

}  // namespace pddll::host::console
