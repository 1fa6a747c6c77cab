// The console's HTTP API as an OpenAPI 3 document, served at /api/openapi.json.
#pragma once

#include <string_view>

namespace pddll::host::console {

std::string_view openApiDocument();

}  // namespace pddll::host::console
