#include "bytes_text.h"
#include "commands.h"

#include <algorithm>
#include <cmath>

namespace ptzhost {

pddll::host::SessionOptions sessionOptions(const SessionFlags &flags) {
    // A day at most: "inf" or "nan" would mean no deadline, or an instant one.
    if (!std::isfinite(flags.timeoutSeconds) || flags.timeoutSeconds <= 0 || flags.timeoutSeconds > 86400) {
        throw UsageError("--timeout must be a number of seconds above 0 and at most 86400");
    }
    pddll::host::SessionOptions options;
    options.inProcess = flags.inProcess;
    options.callTimeoutSeconds = flags.timeoutSeconds;
    if (!flags.driverProcess.empty()) options.launcher = {flags.driverProcess};
    return options;
}

void requireCode(const pddll::host::DriverSession &driver, const std::vector<std::string> &names) {
    for (const auto &report : driver.exports()) {
        if (std::find(names.begin(), names.end(), report.name) == names.end()) continue;
        if (!report.found) throw pddll::host::DriverError("the driver lacks the export '" + report.name + "'");
        if (!report.code) {
            throw pddll::host::DriverError("the driver exports '" + report.name + "' as data, not code; not calling it");
        }
    }
}

int finishSession(pddll::host::DriverSession &driver, std::ostream &out) {
    size_t total = 0;
    const std::string output = driver.output(total);
    const size_t left = driver.close();
    int status = kExitOk;
    if (total > 0) {
        out << "the driver wrote " << total << " bytes to its standard output or error (a driver prints nothing): \""
            << pddll::host::escaped(output.substr(0, 200)) << (output.size() > 200 ? "..." : "") << "\"\n";
        status = kExitFailed;
    }
    if (left > 0) {
        out << "the driver left " << left << " process" << (left == 1 ? "" : "es") << " behind; ptzhost ended them\n";
        status = kExitFailed;
    }
    return status;
}

}  // namespace ptzhost
