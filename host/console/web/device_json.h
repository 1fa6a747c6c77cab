// The device core's typed state, events and outcomes in the JSON shapes the
// console's page and API read. The only place the core's types become JSON.
#pragma once

#include "devices/device_core.h"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::console {

// {"models":[...],"icon":"<base64>","capabilities":{"presets":{"first","last"}|null,
//  "aux":[{"name","index"}],"parameters":[{"name","default"}],
//  "controls":[{"id","label"|null,"type","x","y","choices":[{"key","text"}]}]}}
// The driver's texts are escaped here; the page still renders them as text.
std::string driverJson(const devices::DriverDescription &driver);

// [{"id","uri","link","driver","fault"|null,"model","moves","parameters":[{"name","value"}],
//   "presets":[{"number","name","position"}],"position","speed","lease"|null}], each
//   position and speed {"pan","tilt","zoom"} or null (not known; still), the lease in seconds left.
// What serve knows of a device beyond the core (its --home-preset, its camera's --snapshot), by the device's id.
struct DeviceExtras {
    std::optional<int32_t> homePreset;
    std::string snapshotUri;  // empty: none
};
using DeviceExtrasById = std::map<std::string, DeviceExtras>;

// "home": the device's home preset, "snapshot": its camera's snapshot URI; each null when it has none.
std::string devicesJson(const std::vector<devices::DeviceState> &devices, const DeviceExtrasById &extras = {});

// {"type":"call"|"callback"|...,"device":"1","command":N (when it belongs to one),
//  "time":MS (when the server had it, ms since the Unix epoch; left out for 0), ...}
// Written straight into its text, about three times a command; an event
// with a text beyond ASCII goes through the tree (eventJsonByTree), the
// same text either way.
std::string eventJson(const devices::DeviceEvent &event, int64_t timeMs = 0);
std::string eventJsonByTree(const devices::DeviceEvent &event, int64_t timeMs = 0);

// Now as an event's "time": ms since the Unix epoch.
int64_t eventTimeNow();

// {"id":N,"outcome":"called"|"refused"|"replaced"|"timedOut", ...}
std::string outcomeJson(const devices::Outcome &outcome);

// {"file":"..."|null (no state file),"kept":true|false,"error":"..."|null (while not kept)}
std::string keptStateJson(const devices::KeptStateStatus &status);

std::string base64(std::string_view bytes);

}  // namespace pddll::host::console
