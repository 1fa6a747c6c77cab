// The console's routes, for requests the guard let through:
//
//   GET  /                           the page (and /console.css, /console.js)
//   GET  /api/driver                 Backend::driverJson
//   GET  /api/devices                Backend::devicesJson
//   POST /api/devices/{id}/command   {"kind":"goto","preset":5} ... (see command_request.h)
//   POST /api/devices/{id}/reopen
//   GET  /api/events                 turns the connection into an event stream
#pragma once

#include "console/backend/backend.h"
#include "console/web/reply.h"
#include "console/web/request_guard.h"

#include <string>
#include <string_view>

namespace pddll::host::console {

class Routes {
public:
    // The page's own requests for its script and style carry `token`.
    Routes(Backend &backend, std::string token);

    Reply route(const Request &request) const;

private:
    Reply page(const Request &request, std::string_view path) const;
    Reply command(const Request &request, std::string_view device) const;
    Reply reopen(const Request &request, std::string_view device) const;

    Backend &backend_;
    const std::string token_;
};

}  // namespace pddll::host::console
