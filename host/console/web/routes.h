// The console's routes, for requests the guard let through:
//
//   GET  /                           the page (and /console.css, /console.js)
//   GET  /api/driver                 the driver's description
//   GET  /api/devices                every device's state
//   GET  /api/state                  whether the state file (--state) holds what the devices keep
//   POST /api/devices/{id}/command   {"kind":"goto","preset":5} ... (see command_request.h);
//                                    202 with the command's id, or with "wait": its outcome
//   POST /api/devices/{id}/reopen    the same, for a release and a new opening
//   POST /api/devices/{id}/stop      the same, for a stop of a device that moves by speed
//   POST /api/stop                   every such device stopped; each listed as its stop answers
//   GET  /api/events                 turns the connection into an event stream
//   GET  /api/openapi.json           the API as an OpenAPI 3 document
//
// docs/http-api.md writes each down.
#pragma once

#include "console/web/device_json.h"
#include "console/web/reply.h"
#include "console/web/request_guard.h"
#include "devices/device_core.h"

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace pddll::host::console {

// Called once with the request's reply, from any thread.
using Respond = std::function<void(Reply)>;

class Routes {
public:
    // The page's own requests for its script and style carry `token`. A
    // request that waits for its outcome gets 504 after `outcomeWait`.
    // `extras`: what /api/devices tells of each device beyond the core; a
    // camera's snapshot is also the one other place the page may show images from.
    Routes(boost::asio::io_context &io, devices::DeviceCore &core, std::string token,
           std::chrono::milliseconds outcomeWait, DeviceExtrasById extras = {});

    void route(const Request &request, Respond respond) const;

private:
    Reply page(const Request &request, std::string_view path) const;
    void command(const Request &request, std::string_view device, Respond respond) const;
    // A reopen or a stop: the body empty, {} or {"wait": ...}, answered as a command.
    void deviceAction(const Request &request, std::string_view device, Respond respond, const char *action,
                      const std::function<devices::Submitted(const std::string &, devices::OutcomeHandler)> &submit) const;
    void stopAll(const Request &request, Respond respond) const;
    // DELETE presets/N (the host forgets it), POST presets/N/name {"name"}.
    Reply preset(const Request &request, const std::string &device, std::string_view rest) const;
    // Answers at once with the id, or when the outcome is known (or the wait is over).
    void answer(bool wait, Respond respond,
                const std::function<devices::Submitted(devices::OutcomeHandler)> &submit) const;

    boost::asio::io_context &io_;
    devices::DeviceCore &core_;
    const std::string token_;
    const std::chrono::milliseconds outcomeWait_;
    const DeviceExtrasById extras_;
    const std::string pageSecurityPolicy_;
};

// The HTTP status a command's outcome is answered with: 200 called, 4xx for
// what the device or driver refused, 503 for a queue that cannot take it,
// 504 for a call that did not end in time.
boost::beast::http::status outcomeStatus(const devices::Outcome &outcome);

}  // namespace pddll::host::console
