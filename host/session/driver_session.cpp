#include "session/driver_session.h"

#include "text/bytes_text.h"

#include "session/session_kinds.h"

#include <algorithm>
#include <cstdio>

namespace pddll::host {

std::unique_ptr<DriverSession> openDriverSession(const std::string &driverPath, const SessionOptions &options) {
    return options.inProcess ? openLocalSession(driverPath, options) : openProcessSession(driverPath, options);
}

void requireCode(const DriverSession &driver, const std::vector<std::string> &names) {
    for (const auto &report : driver.exports()) {
        if (std::find(names.begin(), names.end(), report.name) == names.end()) continue;
        if (!report.found) throw DriverError("the driver lacks the export '" + report.name + "'");
        if (!report.code) throw DriverError("the driver exports '" + report.name + "' as data, not code; not calling it");
    }
}

namespace calls {

namespace {
std::string call(const char *name, const std::vector<std::string> &arguments) {
    std::string text = std::string(name) + "(";
    for (size_t i = 0; i < arguments.size(); ++i) text += (i == 0 ? "" : ", ") + arguments[i];
    return text + ")";
}

std::string quotedOrNull(const std::optional<std::string> &text) { return text ? "\"" + *text + "\"" : "NULL"; }
}  // namespace

std::string getIcon(int64_t notRead1, int64_t notRead2) {
    return call("pddll_getIcon", {std::to_string(notRead1), std::to_string(notRead2), "&size"});
}

std::string init(uint64_t hostContext, int64_t initValue, int64_t notRead) {
    return call("pddll_init", {hexWord(hostContext), std::to_string(initValue), std::to_string(notRead), "sendData", "setParameter"});
}

std::string execute(int32_t command, int32_t argument) {
    return call("pddll_execute", {"handle", std::to_string(command), std::to_string(argument)});
}

std::string movePtz(int32_t pan, int32_t tilt, int32_t zoom) {
    return call("pddll_movePtz", {"handle", std::to_string(pan), std::to_string(tilt), std::to_string(zoom)});
}

std::string callAtOnce(size_t count) {
    return std::to_string(count) + " calls on as many threads at once";
}

std::string handleEvent(const std::optional<std::string> &name, const std::optional<std::string> &value) {
    return call("pddll_handleEvent", {"handle", quotedOrNull(name), quotedOrNull(value)});
}

}  // namespace calls

}  // namespace pddll::host
