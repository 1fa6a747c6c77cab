#include "driver_session.h"

#include "session_kinds.h"

namespace pddll::host {

std::unique_ptr<DriverSession> openDriverSession(const std::string &driverPath, const SessionOptions &options) {
    return options.inProcess ? openLocalSession(driverPath, options) : openProcessSession(driverPath, options);
}

std::string describeCall(const std::string &name, const std::vector<std::string> &arguments) {
    std::string text = name + "(";
    for (size_t i = 0; i < arguments.size(); ++i) text += (i == 0 ? "" : ", ") + arguments[i];
    return text + ")";
}

}  // namespace pddll::host
