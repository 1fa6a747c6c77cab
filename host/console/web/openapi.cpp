// The console's HTTP API as an OpenAPI 3 document (docs/http-api.md says the same in words).
// tests/console/openapi_test.py holds it to the routes: keep the two together.
#include "console/web/openapi.h"

#include <nlohmann/json.hpp>

namespace pddll::host::console {

std::string_view openApiDocument() {
    static constexpr std::string_view kDocument = R"json({
  "openapi": "3.0.3",
  "info": {
    "title": "ptzhost serve console API",
    "version": "1",
    "description": "The browser console's API over the devices of one driver: read the driver and the devices, submit commands, follow what happens as server-sent events. Served on loopback by `ptzhost serve` (on every interface with a wildcard --listen); every request carries the token printed at start. Every refusal is a 4xx or 5xx with a JSON body {\"error\": ...} (or a command's outcome), reaches no device and, when the request guard refused it, closes the connection. docs/http-api.md says the same in words."
  },
  "servers": [{"url": "http://127.0.0.1:8080", "description": "the default --listen address; as served, the address the request reached"}],
  "security": [{"bearerToken": []}],
  "tags": [
    {"name": "page", "description": "The page a browser loads (by URL: the token may come as ?token=)"},
    {"name": "read", "description": "The driver and the devices as they are now"},
    {"name": "command", "description": "Commands for one device"},
    {"name": "events", "description": "What happens on the devices, as it happens"}
  ],
  "paths": {
    "/": {
      "get": {
        "tags": ["page"], "operationId": "page", "summary": "The console's page",
        "security": [{"bearerToken": []}, {"queryToken": []}],
        "responses": {
          "200": {"description": "the page, with the token written into its links", "content": {"text/html": {"schema": {"type": "string"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/console.js": {
      "get": {
        "tags": ["page"], "operationId": "pageScript", "summary": "The page's script",
        "security": [{"bearerToken": []}, {"queryToken": []}],
        "responses": {
          "200": {"description": "the script", "content": {"text/javascript": {"schema": {"type": "string"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"}
        }
      }
    },
    "/console.css": {
      "get": {
        "tags": ["page"], "operationId": "pageStyle", "summary": "The page's style",
        "security": [{"bearerToken": []}, {"queryToken": []}],
        "responses": {
          "200": {"description": "the style sheet", "content": {"text/css": {"schema": {"type": "string"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"}
        }
      }
    },
    "/api/driver": {
      "get": {
        "tags": ["read"], "operationId": "getDriver", "summary": "The driver's models, icon and capabilities",
        "responses": {
          "200": {"description": "the driver, as it described itself at start", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Driver"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/api/devices": {
      "get": {
        "tags": ["read"], "operationId": "getDevices", "summary": "Every device's state, in order",
        "responses": {
          "200": {"description": "the devices", "content": {"application/json": {"schema": {"type": "array", "items": {"$ref": "#/components/schemas/Device"}}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/api/state": {
      "get": {
        "tags": ["read"], "operationId": "getKeptState", "summary": "Whether the state file holds what the devices keep",
        "description": "With --state FILE each change of a device's parameters or presets is written to the file soon after, off the command's way; a write that fails is tried again and said here (and as a keptState event) until one succeeds.",
        "responses": {
          "200": {"description": "the kept state's status", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/KeptState"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/api/devices/{id}/command": {
      "post": {
        "tags": ["command"], "operationId": "submitCommand",
        "summary": "Submit a command to one device",
        "description": "Queued in the device's order and answered 202 with the command's id at once; its outcome then comes as an `outcome` event with that id. With \"wait\": true the answer is the outcome itself (200 when the driver was called, 4xx for a refusal), or 504 naming the id when none came in time. A command refused before any queue (unknown device, driver failed, link down, queue full, a text that cannot be carried) is answered with its outcome either way.",
        "parameters": [{"$ref": "#/components/parameters/DeviceId"}],
        "requestBody": {
          "required": true,
          "content": {"application/json": {
            "schema": {"$ref": "#/components/schemas/Command"},
            "examples": {
              "goto": {"value": {"kind": "goto", "preset": 5}},
              "store": {"value": {"kind": "store", "preset": 5, "name": "Gate", "wait": true}},
              "aux": {"value": {"kind": "aux", "index": 7}},
              "move": {"value": {"kind": "move", "pan": 40, "tilt": -20, "zoom": 0}},
              "leasedMove": {"value": {"kind": "move", "pan": 40, "tilt": 0, "zoom": 0, "lease": 1}},
              "event": {"value": {"kind": "event", "name": "Acceleration", "value": "3"}},
              "control": {"value": {"kind": "control", "id": "7", "value": "1"}}
            }
          }}
        },
        "responses": {
          "202": {"description": "queued (without \"wait\")", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Queued"}}}},
          "200": {"description": "with \"wait\": the driver was called; its result and what it sent", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CalledOutcome"}}}},
          "400": {"description": "the body is not one of the command shapes (an {\"error\"}), or the command cannot be carried to the driver (refusal invalid: a text too long, a preset name that is not UTF-8 text or longer than 64 bytes)", "content": {"application/json": {"schema": {"anyOf": [{"$ref": "#/components/schemas/Error"}, {"$ref": "#/components/schemas/RefusedOutcome"}]}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"description": "no such device", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "409": {"description": "the device cannot take it: its driver failed or was not opened (refusal notOpen: reopen it), its link is down (refusal linkDown), or with \"wait\": a newer move took its place before it was called (outcome replaced)", "content": {"application/json": {"schema": {"oneOf": [{"$ref": "#/components/schemas/RefusedOutcome"}, {"$ref": "#/components/schemas/ReplacedOutcome"}]}}}},
          "413": {"$ref": "#/components/responses/BodyTooLarge"},
          "415": {"$ref": "#/components/responses/NotJson"},
          "422": {"description": "the driver refused the command: its call returned a negative code (refusal driverRefused, with that result); nothing was sent", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/RefusedOutcome"}}}},
          "502": {"description": "with \"wait\": the driver was called and failed in the call (outcome driverFailed: its process crashed or ended, say); `sent` holds what it sent before; the device failed: reopen it", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/DriverFailedOutcome"}}}},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"description": "not queued, so never sent: the device's queue is full (refusal queueFull) or the console is ending (refusal stopping): try again after Retry-After seconds; or too many connections ({\"error\"})", "headers": {"Retry-After": {"description": "seconds (a full queue)", "schema": {"type": "integer"}}}, "content": {"application/json": {"schema": {"anyOf": [{"$ref": "#/components/schemas/RefusedOutcome"}, {"$ref": "#/components/schemas/Error"}]}}}},
          "504": {"description": "with \"wait\": the driver's call did not end within its timeout and the device failed (outcome timedOut), or no outcome came within the wait (outcome pending: it comes later as an event with this id)", "content": {"application/json": {"schema": {"oneOf": [{"$ref": "#/components/schemas/TimedOutOutcome"}, {"$ref": "#/components/schemas/Pending"}]}}}}
        }
      }
    },
    "/api/devices/{id}/reopen": {
      "post": {
        "tags": ["command"], "operationId": "reopenDevice",
        "summary": "Release the device's driver instance and open it again",
        "description": "Queued like a command: a driver that failed is started afresh, and the parameters set are sent again. The outcome is that of the opening's pddll_init.",
        "parameters": [{"$ref": "#/components/parameters/DeviceId"}],
        "requestBody": {
          "required": false,
          "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Reopen"}, "examples": {"queued": {"value": {}}, "waited": {"value": {"wait": true}}}}}
        },
        "responses": {
          "202": {"description": "queued", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Queued"}}}},
          "200": {"description": "with \"wait\": the instance is open again; `sent` holds the opening's bytes and the parameters sent again, and `delivered` is false when they did not all reach the device (its link is down)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CalledOutcome"}}}},
          "400": {"description": "a body other than empty, {} or {\"wait\": true|false}", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"description": "no such device", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "409": {"description": "with \"wait\": the opening failed (refusal notOpen)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/RefusedOutcome"}}}},
          "413": {"$ref": "#/components/responses/BodyTooLarge"},
          "415": {"$ref": "#/components/responses/NotJson"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"description": "the device's queue is full, or the console is ending", "headers": {"Retry-After": {"description": "seconds (a full queue)", "schema": {"type": "integer"}}}, "content": {"application/json": {"schema": {"anyOf": [{"$ref": "#/components/schemas/RefusedOutcome"}, {"$ref": "#/components/schemas/Error"}]}}}},
          "504": {"description": "with \"wait\": no outcome within the wait, or the opening timed out", "content": {"application/json": {"schema": {"oneOf": [{"$ref": "#/components/schemas/TimedOutOutcome"}, {"$ref": "#/components/schemas/Pending"}]}}}}
        }
      }
    },
    "/api/devices/{id}/stop": {
      "post": {
        "tags": ["command"], "operationId": "stopDevice",
        "summary": "Stop a device that moves by speed",
        "description": "A move of 0 0 0, queued and answered like a command (it takes the place of a waiting move) and ending the move's lease. A device that moves to positions has nothing to stop: refused invalid (400).",
        "parameters": [{"$ref": "#/components/parameters/DeviceId"}],
        "requestBody": {
          "required": false,
          "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Reopen"}, "examples": {"queued": {"value": {}}, "waited": {"value": {"wait": true}}}}}
        },
        "responses": {
          "202": {"description": "queued", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Queued"}}}},
          "200": {"description": "with \"wait\": the driver was called", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/CalledOutcome"}}}},
          "400": {"description": "a body other than empty, {} or {\"wait\": true|false} (an {\"error\"}), or a device that moves to positions (refusal invalid)", "content": {"application/json": {"schema": {"anyOf": [{"$ref": "#/components/schemas/Error"}, {"$ref": "#/components/schemas/RefusedOutcome"}]}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"description": "no such device", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "409": {"description": "the device cannot take it: its driver failed (notOpen) or its link is down (linkDown); the host sends the stop once the device is open again", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/RefusedOutcome"}}}},
          "413": {"$ref": "#/components/responses/BodyTooLarge"},
          "415": {"$ref": "#/components/responses/NotJson"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "502": {"description": "with \"wait\": the driver was called and failed in the call (outcome driverFailed)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/DriverFailedOutcome"}}}},
          "503": {"description": "the device's queue is full, or the console is ending", "headers": {"Retry-After": {"description": "seconds (a full queue)", "schema": {"type": "integer"}}}, "content": {"application/json": {"schema": {"anyOf": [{"$ref": "#/components/schemas/RefusedOutcome"}, {"$ref": "#/components/schemas/Error"}]}}}},
          "504": {"description": "with \"wait\": no outcome within the wait, or the call timed out", "content": {"application/json": {"schema": {"oneOf": [{"$ref": "#/components/schemas/TimedOutOutcome"}, {"$ref": "#/components/schemas/Pending"}]}}}}
        }
      }
    },
    "/api/stop": {
      "post": {
        "tags": ["command"], "operationId": "stopEveryDevice",
        "summary": "Stop every device that moves by speed",
        "description": "Each device that moves by speed gets a stop, as POST /api/devices/{id}/stop gives it; each that moves to positions is listed as skipped. Answered 200 once each stop is queued, or with \"wait\" once each has its outcome (or the wait is over: then `outcome` is \"pending\").",
        "requestBody": {
          "required": false,
          "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Reopen"}, "examples": {"queued": {"value": {}}, "waited": {"value": {"wait": true}}}}}
        },
        "responses": {
          "200": {"description": "every device, in order, with what its stop became", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Stopped"}}}},
          "400": {"description": "a body other than empty, {} or {\"wait\": true|false}", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "413": {"$ref": "#/components/responses/BodyTooLarge"},
          "415": {"$ref": "#/components/responses/NotJson"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/api/devices/{id}/presets/{n}/name": {
      "post": {
        "tags": ["command"], "operationId": "renamePreset",
        "summary": "Rename a stored preset (the host's name only)",
        "description": "The host's name of a stored preset; nothing reaches the device, which keeps what it stored. Kept with --state as a store's name is, and told to every page as a notice event. The name is held to a store's rule: up to 64 bytes of UTF-8 text without control characters, \"\" for none.",
        "parameters": [{"$ref": "#/components/parameters/DeviceId"}, {"$ref": "#/components/parameters/PresetNumber"}],
        "requestBody": {
          "required": true,
          "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PresetName"}, "examples": {"named": {"value": {"name": "Gate"}}}}}
        },
        "responses": {
          "200": {"description": "renamed", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PresetRenamed"}}}},
          "400": {"description": "a body other than {\"name\": TEXT}, or a name a store would refuse", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"description": "no such device, or the preset is not stored", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "413": {"$ref": "#/components/responses/BodyTooLarge"},
          "415": {"$ref": "#/components/responses/NotJson"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/api/devices/{id}/presets/{n}": {
      "delete": {
        "tags": ["command"], "operationId": "forgetPreset",
        "summary": "Forget a stored preset (the host's record only)",
        "description": "The host no longer lists the preset, its name or its position; nothing reaches the device, which keeps what it stored. Kept with --state, and told to every page as a notice event.",
        "parameters": [{"$ref": "#/components/parameters/DeviceId"}, {"$ref": "#/components/parameters/PresetNumber"}],
        "responses": {
          "200": {"description": "forgotten", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/PresetForgotten"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "404": {"description": "no such device, or the preset is not stored", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/api/events": {
      "get": {
        "tags": ["events"], "operationId": "events",
        "summary": "The devices' events as server-sent events",
        "description": "The connection stays open: first `retry: 2000`, then the kept recent events (all of them, or those after Last-Event-ID), then each new one as it happens, as `id: N` and `data: <one DeviceEvent as JSON>` lines ended by a blank line; `: ping` comments keep it alive. A browser's EventSource sends Last-Event-ID itself when it reconnects. The newest stream replaces the oldest beyond the console's bound; a stream too far behind is closed (the client reconnects).",
        "security": [{"bearerToken": []}, {"queryToken": []}],
        "parameters": [{"name": "Last-Event-ID", "in": "header", "required": false, "description": "the last event id seen: the kept events after it are sent again (all kept ones when it is not one this console handed out)", "schema": {"type": "integer", "minimum": 0}}],
        "responses": {
          "200": {"description": "the event stream", "content": {"text/event-stream": {"schema": {"type": "string", "description": "server-sent events; each event's data is one DeviceEvent (components/schemas/DeviceEvent)"}, "x-event-data": {"$ref": "#/components/schemas/DeviceEvent"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"},
          "408": {"$ref": "#/components/responses/RequestTimeout"},
          "431": {"$ref": "#/components/responses/HeaderTooLarge"},
          "503": {"$ref": "#/components/responses/TooManyConnections"}
        }
      }
    },
    "/api/openapi.json": {
      "get": {
        "tags": ["read"], "operationId": "openApi", "summary": "This document",
        "responses": {
          "200": {"description": "the OpenAPI document", "content": {"application/json": {"schema": {"type": "object"}}}},
          "401": {"$ref": "#/components/responses/Unauthorized"},
          "403": {"$ref": "#/components/responses/Forbidden"}
        }
      }
    }
  },
  "components": {
    "securitySchemes": {
      "bearerToken": {"type": "http", "scheme": "bearer", "description": "Authorization: Bearer TOKEN, the token printed at start (in the page's address)"},
      "queryToken": {"type": "apiKey", "in": "query", "name": "token", "description": "?token=TOKEN: only for what a browser loads by URL (GETs of the page and of /api/events)"}
    },
    "parameters": {
      "PresetNumber": {"name": "n", "in": "path", "required": true, "description": "a stored preset's number, as /api/devices lists it", "schema": {"type": "integer", "format": "int32"}},
      "DeviceId": {"name": "id", "in": "path", "required": true, "description": "a device's id as /api/devices lists it (\"1\", \"2\", ...)", "schema": {"type": "string", "pattern": "^[A-Za-z0-9._-]{1,64}$"}}
    },
    "responses": {
      "Unauthorized": {"description": "no valid token: \"a valid token is required\"", "headers": {"WWW-Authenticate": {"schema": {"type": "string", "enum": ["Bearer"]}}}, "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "Forbidden": {"description": "the Host header does not name this server, or an Origin other than its own", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "RequestTimeout": {"description": "no whole request in time (5 s for a new connection's first, 30 s for a later one)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "BodyTooLarge": {"description": "the body is larger than 17 KiB (17,408 bytes: an event's name and value at their longest, every byte escaped)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "NotJson": {"description": "a POST with a body whose Content-Type is not application/json (an empty POST may have none)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "HeaderTooLarge": {"description": "the header is larger than 8 KiB", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}},
      "TooManyConnections": {"description": "every one of the connections with the token the console keeps (32) is busy with a request; beyond 32, the one quiet the longest is closed for a newcomer instead (and said on standard error)", "content": {"application/json": {"schema": {"$ref": "#/components/schemas/Error"}}}}
    },
    "schemas": {
      "Error": {"type": "object", "required": ["error"], "properties": {"error": {"type": "string"}}},
      "Int32": {"type": "integer", "format": "int32", "minimum": -2147483648, "maximum": 2147483647},
      "CommandId": {"type": "integer", "format": "int64", "minimum": 1, "description": "every submitted command's number, unique while the console runs"},
      "Wait": {"type": "boolean", "default": false, "description": "true: answer with the command's outcome, not as soon as it is queued"},
      "Command": {
        "description": "One command; any kind may add \"wait\". A field not named here is refused (400).",
        "oneOf": [
          {"$ref": "#/components/schemas/GotoCommand"}, {"$ref": "#/components/schemas/StoreCommand"},
          {"$ref": "#/components/schemas/AuxCommand"}, {"$ref": "#/components/schemas/MoveCommand"},
          {"$ref": "#/components/schemas/EventCommand"}, {"$ref": "#/components/schemas/ControlCommand"}
        ],
        "discriminator": {"propertyName": "kind", "mapping": {
          "goto": "#/components/schemas/GotoCommand", "store": "#/components/schemas/StoreCommand",
          "aux": "#/components/schemas/AuxCommand", "move": "#/components/schemas/MoveCommand",
          "event": "#/components/schemas/EventCommand", "control": "#/components/schemas/ControlCommand"}}
      },
      "GotoCommand": {"type": "object", "description": "pddll_execute(handle, 102, preset)", "required": ["kind", "preset"], "additionalProperties": false,
        "properties": {"kind": {"type": "string", "enum": ["goto"]}, "preset": {"$ref": "#/components/schemas/Int32"}, "wait": {"$ref": "#/components/schemas/Wait"}}},
      "StoreCommand": {"type": "object", "description": "pddll_execute(handle, 103, preset); once called, the device lists the preset under `name` (\"\" when none; a new store replaces the name)", "required": ["kind", "preset"], "additionalProperties": false,
        "properties": {"kind": {"type": "string", "enum": ["store"]}, "preset": {"$ref": "#/components/schemas/Int32"},
          "name": {"type": "string", "description": "UTF-8 text without control characters, at most 64 bytes (else refused invalid, 400)"}, "wait": {"$ref": "#/components/schemas/Wait"}}},
      "AuxCommand": {"type": "object", "description": "pddll_execute(handle, 104, index)", "required": ["kind", "index"], "additionalProperties": false,
        "properties": {"kind": {"type": "string", "enum": ["aux"]}, "index": {"$ref": "#/components/schemas/Int32"}, "wait": {"$ref": "#/components/schemas/Wait"}}},
      "MoveCommand": {"type": "object", "description": "pddll_movePtz(handle, pan, tilt, zoom) with the values as given: speeds or positions, as the device takes them (the device's `moves`); 0 0 0 stops a speed move. A move still waiting in the queue is replaced by a newer one.", "required": ["kind", "pan", "tilt", "zoom"], "additionalProperties": false,
        "properties": {"kind": {"type": "string", "enum": ["move"]}, "pan": {"$ref": "#/components/schemas/Int32"}, "tilt": {"$ref": "#/components/schemas/Int32"}, "zoom": {"$ref": "#/components/schemas/Int32"}, "wait": {"$ref": "#/components/schemas/Wait"},
          "lease": {"type": "number", "minimum": 0, "maximum": 3600, "description": "a speed move's lease in seconds: the host stops the device once it passes with no newer move (which renews it); 0: until stopped; absent: serve's --move-lease (5 s by default). Moves to positions have none"}}},
      "EventCommand": {"type": "object", "description": "a parameter's new value: pddll_handleEvent(handle, name, value); the device keeps it and sends it again after a reopen", "required": ["kind", "name", "value"], "additionalProperties": false,
        "properties": {"kind": {"type": "string", "enum": ["event"]}, "name": {"type": "string", "minLength": 1, "description": "at most 4096 bytes, no zero byte"}, "value": {"type": "string", "description": "at most 4096 bytes, no zero byte"}, "wait": {"$ref": "#/components/schemas/Wait"}}},
      "ControlCommand": {"type": "object", "description": "a custom control's event: pddll_handleEvent(handle, id, value)", "required": ["kind", "id", "value"], "additionalProperties": false,
        "properties": {"kind": {"type": "string", "enum": ["control"]}, "id": {"type": "string", "minLength": 1, "description": "the control's id; at most 4096 bytes, no zero byte"}, "value": {"type": "string", "description": "at most 4096 bytes, no zero byte"}, "wait": {"$ref": "#/components/schemas/Wait"}}},
      "Reopen": {"type": "object", "additionalProperties": false, "properties": {"wait": {"$ref": "#/components/schemas/Wait"}}},
      "Queued": {"type": "object", "required": ["queued", "id"], "additionalProperties": false,
        "properties": {"queued": {"type": "boolean", "enum": [true]}, "id": {"$ref": "#/components/schemas/CommandId"},
          "replaced": {"$ref": "#/components/schemas/CommandId", "description": "the waiting move this one took the place of"}}},
      "SentBytes": {"type": "object", "required": ["hex", "text", "delivered"], "additionalProperties": false,
        "properties": {"hex": {"type": "string", "description": "the bytes as hex pairs, \"67 6F 74 6F\""}, "text": {"type": "string", "description": "the bytes with what is not printable escaped"},
          "delivered": {"type": "boolean"}, "message": {"type": "string", "description": "not delivered: why"}}},
      "Outcome": {
        "description": "What became of one command; told as the answer (with \"wait\", or when refused at once) and as an outcome event",
        "oneOf": [{"$ref": "#/components/schemas/CalledOutcome"}, {"$ref": "#/components/schemas/RefusedOutcome"}, {"$ref": "#/components/schemas/ReplacedOutcome"}, {"$ref": "#/components/schemas/TimedOutOutcome"}, {"$ref": "#/components/schemas/DriverFailedOutcome"}],
        "discriminator": {"propertyName": "outcome", "mapping": {"called": "#/components/schemas/CalledOutcome", "refused": "#/components/schemas/RefusedOutcome", "replaced": "#/components/schemas/ReplacedOutcome", "timedOut": "#/components/schemas/TimedOutOutcome", "driverFailed": "#/components/schemas/DriverFailedOutcome"}}
      },
      "CalledOutcome": {"type": "object", "required": ["id", "outcome", "result", "delivered", "sent"], "additionalProperties": false,
        "properties": {"id": {"$ref": "#/components/schemas/CommandId"}, "outcome": {"type": "string", "enum": ["called"]},
          "result": {"type": "integer", "description": "what the driver's call returned"},
          "delivered": {"type": "boolean", "description": "every byte the driver sent reached the device (always true for a device whose bytes only go to the log)"},
          "sent": {"type": "array", "items": {"$ref": "#/components/schemas/SentBytes"}, "description": "each sendData of the call, in order"}}},
      "RefusedOutcome": {"type": "object", "required": ["id", "outcome", "refusal", "error"], "additionalProperties": false,
        "properties": {"id": {"$ref": "#/components/schemas/CommandId"}, "outcome": {"type": "string", "enum": ["refused"]},
          "refusal": {"type": "string", "enum": ["driverRefused", "notOpen", "linkDown", "queueFull", "stopping", "invalid", "noSuchDevice"]},
          "result": {"type": "integer", "description": "driverRefused: the driver's negative code"},
          "error": {"type": "string", "description": "the refusal's text and what it adds (the code's name, the fault)"}}},
      "ReplacedOutcome": {"type": "object", "required": ["id", "outcome", "by"], "additionalProperties": false,
        "properties": {"id": {"$ref": "#/components/schemas/CommandId"}, "outcome": {"type": "string", "enum": ["replaced"]}, "by": {"$ref": "#/components/schemas/CommandId"}}},
      "TimedOutOutcome": {"type": "object", "required": ["id", "outcome", "error"], "additionalProperties": false,
        "properties": {"id": {"$ref": "#/components/schemas/CommandId"}, "outcome": {"type": "string", "enum": ["timedOut"]}, "error": {"type": "string"}}},
      "DriverFailedOutcome": {"type": "object", "description": "the call was made and the driver failed in it (its process crashed or ended): the device failed; reopen it", "required": ["id", "outcome", "error", "sent"], "additionalProperties": false,
        "properties": {"id": {"$ref": "#/components/schemas/CommandId"}, "outcome": {"type": "string", "enum": ["driverFailed"]}, "error": {"type": "string", "description": "what became of the call: the driver's fault"},
          "sent": {"type": "array", "items": {"$ref": "#/components/schemas/SentBytes"}, "description": "each sendData of the call before it failed"}}},
      "Pending": {"type": "object", "required": ["id", "outcome", "error"], "additionalProperties": false,
        "properties": {"id": {"$ref": "#/components/schemas/CommandId"}, "outcome": {"type": "string", "enum": ["pending"]}, "error": {"type": "string"}}},
      "Driver": {"type": "object", "required": ["models", "icon", "capabilities"], "additionalProperties": false,
        "properties": {
          "models": {"type": "array", "items": {"type": "string"}, "description": "the driver's model names, in its order"},
          "icon": {"type": "string", "format": "byte", "description": "the driver's PNG icon, base64"},
          "capabilities": {"type": "object", "required": ["presets", "aux", "parameters", "controls"], "additionalProperties": false,
            "properties": {
              "presets": {"type": "object", "nullable": true, "required": ["first", "last"], "additionalProperties": false, "properties": {"first": {"type": "integer"}, "last": {"type": "integer"}}, "description": "the preset range the driver advertises; null: none"},
              "aux": {"type": "array", "items": {"type": "object", "required": ["name", "index"], "additionalProperties": false, "properties": {"name": {"type": "string"}, "index": {"type": "integer"}}}},
              "parameters": {"type": "array", "items": {"type": "object", "required": ["name", "default"], "additionalProperties": false, "properties": {"name": {"type": "string"}, "default": {"type": "string"}}}},
              "controls": {"type": "array", "items": {"type": "object", "required": ["id", "label", "type", "x", "y", "choices"], "additionalProperties": false,
                "properties": {"id": {"type": "string"}, "label": {"type": "string", "nullable": true}, "type": {"type": "string", "description": "button, textbox or combobox"},
                  "x": {"type": "integer"}, "y": {"type": "integer"},
                  "choices": {"type": "array", "items": {"type": "object", "required": ["key", "text"], "additionalProperties": false, "properties": {"key": {"type": "string"}, "text": {"type": "string"}}}}}}}}}}},
      "Axes": {"type": "object", "nullable": true, "required": ["pan", "tilt", "zoom"], "additionalProperties": false,
        "properties": {"pan": {"$ref": "#/components/schemas/Int32"}, "tilt": {"$ref": "#/components/schemas/Int32"}, "zoom": {"$ref": "#/components/schemas/Int32"}}},
      "PresetName": {"type": "object", "required": ["name"], "additionalProperties": false, "properties": {"name": {"type": "string", "maxLength": 64}}},
      "PresetRenamed": {"type": "object", "required": ["device", "preset", "name"], "additionalProperties": false,
        "properties": {"device": {"type": "string"}, "preset": {"type": "integer"}, "name": {"type": "string"}}},
      "PresetForgotten": {"type": "object", "required": ["device", "preset", "forgotten"], "additionalProperties": false,
        "properties": {"device": {"type": "string"}, "preset": {"type": "integer"}, "forgotten": {"type": "boolean", "enum": [true]}}},
      "EventTime": {"type": "integer", "description": "when the server had the event: milliseconds since the Unix epoch, the server's clock (a replayed event keeps its own)"},
      "Stopped": {"type": "object", "required": ["devices"], "additionalProperties": false,
        "properties": {"devices": {"type": "array", "items": {"type": "object", "required": ["device"],
          "description": "the device, and what its stop answers (queued and id; with \"wait\" its outcome's fields, or outcome pending), or why it was skipped",
          "properties": {"device": {"type": "string"}, "skipped": {"type": "string"}, "queued": {"type": "boolean"}, "id": {"$ref": "#/components/schemas/CommandId"},
            "outcome": {"type": "string", "enum": ["called", "refused", "replaced", "timedOut", "driverFailed", "pending"]}}}}}},
      "Device": {"type": "object", "required": ["id", "uri", "name", "link", "driver", "fault", "model", "moves", "parameters", "presets", "position", "speed", "lease", "home", "snapshot"], "additionalProperties": false,
        "properties": {
          "snapshot": {"type": "string", "nullable": true, "description": "the device's camera snapshot (serve's --snapshot), which the page shows; null: none"},
          "home": {"type": "integer", "nullable": true, "description": "the device's home preset (serve's --home-preset); null: none"},
          "id": {"type": "string", "description": "the device's id in routes and events"},
          "uri": {"type": "string", "description": "as given (tcp:HOST:PORT, serial:...), or \"log\": its bytes only go to the log"},
          "name": {"type": "string", "nullable": true, "description": "its display name (serve's --name, a --config file's name), null when none was given"},
          "link": {"type": "string", "enum": ["connected", "down", "log"]},
          "driver": {"type": "string", "enum": ["opening", "open", "failed"], "description": "its driver instance"},
          "fault": {"type": "string", "nullable": true, "description": "why the driver failed, or the link's last fault; null: none"},
          "model": {"type": "string", "description": "the driver's model for this device"},
          "moves": {"type": "string", "enum": ["speed", "position"], "description": "what the device takes a move's values as"},
          "parameters": {"type": "array", "description": "the parameters set, in the order they were first set, as the driver corrected them", "items": {"type": "object", "required": ["name", "value"], "additionalProperties": false, "properties": {"name": {"type": "string"}, "value": {"type": "string"}}}},
          "presets": {"type": "array", "description": "the presets stored, by number, with their names (\"\": none given) and where the head was when each was stored (null: not known)", "items": {"type": "object", "required": ["number", "name", "position"], "additionalProperties": false, "properties": {"number": {"$ref": "#/components/schemas/Int32"}, "name": {"type": "string"}, "position": {"$ref": "#/components/schemas/Axes"}}}},
          "position": {"allOf": [{"$ref": "#/components/schemas/Axes"}], "nullable": true, "description": "where the head is, when the host knows it (after a move to a position it delivered, or a goto of a preset stored with its position); null: not known"},
          "speed": {"allOf": [{"$ref": "#/components/schemas/Axes"}], "nullable": true, "description": "the speed move in force, as far as the host knows; null: still"},
          "lease": {"type": "number", "nullable": true, "minimum": 0, "description": "seconds until the host stops that move unless a newer one renews it; null: no lease runs"}}},
      "KeptState": {"type": "object", "required": ["file", "kept", "error"], "additionalProperties": false,
        "properties": {
          "file": {"type": "string", "nullable": true, "description": "the state file (--state); null: none, nothing is kept across restarts"},
          "kept": {"type": "boolean", "description": "the last write of the file succeeded (or none failed yet)"},
          "error": {"type": "string", "nullable": true, "description": "while not kept: why the last write failed; null when kept"}}},
      "DeviceEvent": {
        "description": "One event of the stream. `device` names the device (\"\" for the console's own notices); `time` when the server had it (ms since the Unix epoch); `command` the command it belongs to (absent: none, e.g. the opening, a reconnect, the device's own bytes).",
        "oneOf": [
          {"$ref": "#/components/schemas/CallEvent"}, {"$ref": "#/components/schemas/CallbackEvent"}, {"$ref": "#/components/schemas/ReceivedEvent"},
          {"$ref": "#/components/schemas/LinkEvent"}, {"$ref": "#/components/schemas/MessageEvent"}, {"$ref": "#/components/schemas/ParameterEvent"},
          {"$ref": "#/components/schemas/OutcomeEvent"}, {"$ref": "#/components/schemas/KeptStateEvent"}
        ],
        "discriminator": {"propertyName": "type", "mapping": {
          "call": "#/components/schemas/CallEvent", "callback": "#/components/schemas/CallbackEvent", "received": "#/components/schemas/ReceivedEvent",
          "link": "#/components/schemas/LinkEvent", "fault": "#/components/schemas/MessageEvent", "reopened": "#/components/schemas/MessageEvent",
          "notice": "#/components/schemas/MessageEvent", "parameter": "#/components/schemas/ParameterEvent", "restored": "#/components/schemas/ParameterEvent",
          "outcome": "#/components/schemas/OutcomeEvent", "keptState": "#/components/schemas/KeptStateEvent"}}
      },
      "CallEvent": {"type": "object", "description": "a driver call was made", "required": ["type", "device", "call", "result"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["call"]}, "device": {"type": "string"}, "time": {"$ref": "#/components/schemas/EventTime"}, "command": {"$ref": "#/components/schemas/CommandId"},
          "call": {"type": "string", "description": "as a host writes it: pddll_execute(handle, 102, 5)"}, "result": {"type": "integer", "description": "what it returned"}}},
      "CallbackEvent": {"type": "object", "description": "the driver called back: sendData (count, hex, text, delivered or logOnly, message when not delivered) or setParameter (name, value)", "required": ["type", "device", "kind"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["callback"]}, "device": {"type": "string"}, "time": {"$ref": "#/components/schemas/EventTime"}, "command": {"$ref": "#/components/schemas/CommandId"},
          "kind": {"type": "string", "enum": ["sendData", "setParameter"]}, "name": {"type": "string"}, "value": {"type": "string"},
          "count": {"type": "integer", "minimum": 0}, "hex": {"type": "string"}, "text": {"type": "string"},
          "delivered": {"type": "boolean"}, "logOnly": {"type": "boolean", "enum": [true], "description": "no device: the bytes are only shown"}, "message": {"type": "string"}}},
      "ReceivedEvent": {"type": "object", "description": "the device sent bytes", "required": ["type", "device", "hex", "text"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["received"]}, "device": {"type": "string"}, "time": {"$ref": "#/components/schemas/EventTime"}, "command": {"$ref": "#/components/schemas/CommandId"}, "hex": {"type": "string"}, "text": {"type": "string"}}},
      "LinkEvent": {"type": "object", "description": "the link is now `state`; `message` says why", "required": ["type", "device", "state", "message"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["link"]}, "device": {"type": "string"}, "time": {"$ref": "#/components/schemas/EventTime"}, "command": {"$ref": "#/components/schemas/CommandId"}, "state": {"type": "string", "enum": ["connected", "down"]}, "message": {"type": "string"}}},
      "MessageEvent": {"type": "object", "description": "fault: the driver failed (reopen the device); reopened: the instance was released and opened again; notice: something the user should know that is no fault of the driver", "required": ["type", "device", "message"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["fault", "reopened", "notice"]}, "device": {"type": "string"}, "time": {"$ref": "#/components/schemas/EventTime"}, "command": {"$ref": "#/components/schemas/CommandId"}, "message": {"type": "string"}}},
      "ParameterEvent": {"type": "object", "description": "parameter: the driver corrected parameter `name` to `value`; restored: a kept parameter was sent again after a reopen", "required": ["type", "device", "name", "value"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["parameter", "restored"]}, "device": {"type": "string"}, "time": {"$ref": "#/components/schemas/EventTime"}, "command": {"$ref": "#/components/schemas/CommandId"}, "name": {"type": "string"}, "value": {"type": "string"}, "message": {"type": "string"}}},
      "KeptStateEvent": {"type": "object", "description": "the state file's writes changed: failing (a write failed; tried again at the next change and after a wait) or kept (a write succeeded again); device is \"\"", "required": ["type", "device", "state", "message"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["keptState"]}, "device": {"type": "string", "enum": [""]}, "time": {"$ref": "#/components/schemas/EventTime"}, "state": {"type": "string", "enum": ["kept", "failing"]}, "message": {"type": "string"}}},
      "OutcomeEvent": {"type": "object", "description": "command `command` (the same as `id`) ended as `outcome`, with the fields of its Outcome", "required": ["type", "device", "command", "id", "outcome"], "additionalProperties": false,
        "properties": {"type": {"type": "string", "enum": ["outcome"]}, "device": {"type": "string"}, "time": {"$ref": "#/components/schemas/EventTime"}, "command": {"$ref": "#/components/schemas/CommandId"}, "id": {"$ref": "#/components/schemas/CommandId"},
          "outcome": {"type": "string", "enum": ["called", "refused", "replaced", "timedOut", "driverFailed"]},
          "result": {"type": "integer"}, "delivered": {"type": "boolean"}, "sent": {"type": "array", "items": {"$ref": "#/components/schemas/SentBytes"}},
          "refusal": {"type": "string", "enum": ["driverRefused", "notOpen", "linkDown", "queueFull", "stopping", "invalid", "noSuchDevice"]},
          "error": {"type": "string"}, "by": {"$ref": "#/components/schemas/CommandId"}}}
    }
  }
})json";
    return kDocument;
}

std::string openApiDocumentFor(std::string_view host) {
    static const nlohmann::ordered_json document = nlohmann::ordered_json::parse(openApiDocument());
    nlohmann::ordered_json served = document;
    served["servers"] = nlohmann::ordered_json::array(
        {{{"url", "http://" + std::string(host)}, {"description", "this server, as the request reached it"}}});
    return served.dump(2);
}

}  // namespace pddll::host::console
