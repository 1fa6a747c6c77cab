// The console's HTTP API as an OpenAPI 3 document, served at /api/openapi.json.
#pragma once

#include <string>
#include <string_view>

namespace pddll::host::console {

std::string_view openApiDocument();

// The document as served to a request that reached the server as `host`
// (its Host header, which the guard let through): its servers name that.
std::string openApiDocumentFor(std::string_view host);

}  // namespace pddll::host::console
