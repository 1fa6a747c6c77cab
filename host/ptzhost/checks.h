// The interface contract, as checks any driver of the interface must pass.
#pragma once

#include <string>
#include <vector>

namespace ptzhost {

enum class Status { pass, warn, fail };

struct Outcome {
    Status status;
    std::string reason;
};

struct Check {
    const char *name;
    const char *summary;
    Outcome (*run)(const std::string &driverPath);  // loads the driver itself
};

// Every check, in the order they run. The first, "exports", is the one the
// others depend on.
const std::vector<Check> &allChecks();

}  // namespace ptzhost
