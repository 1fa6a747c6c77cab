// The interface contract, as checks any driver of the interface must pass.
// Each check drives the driver through a session of its own and decides its
// verdict from what it observed.
#pragma once

#include "session/driver_session.h"

#include <string>
#include <vector>

namespace pddll::host::checks {

enum class Status { pass, warn, fail };

struct Outcome {
    Status status;
    std::string reason;  // may hold the driver's own texts, unescaped
};

struct Check {
    const char *name;
    const char *summary;
    Outcome (*run)(pddll::host::DriverSession &driver);
};

// Every check, in the order they run. The first, "exports", is the one the
// others depend on.
const std::vector<Check> &allChecks();

// Runs one check in a fresh session; whatever the driver does (a crash, a
// hang, a missing export) becomes the check's failure.
Outcome runCheck(const Check &check, const std::string &driverPath, const pddll::host::SessionOptions &options);

}  // namespace pddll::host::checks
