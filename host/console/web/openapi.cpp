// The console's HTTP API as an OpenAPI 3 document (docs/http-api.md says the same in words).
#include "console/web/openapi.h"

namespace pddll::host::console {

std::string_view openApiDocument() {
    static constexpr std::string_view kDocument = R"json({
  "openapi": "3.0.3",
  "info": {"title": "ptzhost serve console API", "version": "1"},
  "paths": {
    "/api/driver": {"get": {"summary": "The driver's models, icon and capabilities", "responses": {"200": {"description": "the driver"}}}},
    "/api/devices": {"get": {"summary": "Every device's state", "responses": {"200": {"description": "the devices"}}}},
    "/api/devices/{id}/command": {"post": {"summary": "Submit a command", "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}],
      "responses": {"202": {"description": "queued"}, "200": {"description": "called"}}}},
    "/api/devices/{id}/reopen": {"post": {"summary": "Release and open the instance again", "parameters": [{"name": "id", "in": "path", "required": true, "schema": {"type": "string"}}],
      "responses": {"202": {"description": "queued"}, "200": {"description": "reopened"}}}},
    "/api/events": {"get": {"summary": "The event stream", "responses": {"200": {"description": "text/event-stream"}}}},
    "/api/openapi.json": {"get": {"summary": "This document", "responses": {"200": {"description": "the document"}}}}
  }
})json";
    return kDocument;
}

}  // namespace pddll::host::console
