// The bodies of the checks, by topic, as the table in check_table.cpp lists
// them. Each drives the driver through the session it is given and returns
// its verdict, or throws Failure naming the fault.
#pragma once

#include "checks/checks.h"

namespace pddll::host::checks {

// Exports and descriptors (export_checks.cpp).
Outcome exportsResolve(pddll::host::DriverSession &driver);
Outcome descriptorsStable(pddll::host::DriverSession &driver);
Outcome modelList(pddll::host::DriverSession &driver);
Outcome capabilitiesConsistent(pddll::host::DriverSession &driver);
Outcome iconDecodes(pddll::host::DriverSession &driver);

// Instances and callbacks (instance_checks.cpp).
Outcome initSendsOnce(pddll::host::DriverSession &driver);
Outcome callbacksSynchronous(pddll::host::DriverSession &driver);
Outcome instancesIsolated(pddll::host::DriverSession &driver);
Outcome releaseSilent(pddll::host::DriverSession &driver);
Outcome quiet(pddll::host::DriverSession &driver);
Outcome concurrentCalls(pddll::host::DriverSession &driver);

// Commands (command_checks.cpp).
Outcome unknownCommandRefused(pddll::host::DriverSession &driver);
Outcome advertisedCommands(pddll::host::DriverSession &driver);
Outcome moveContract(pddll::host::DriverSession &driver);

// Parameters (parameter_checks.cpp).
Outcome setParameterContract(pddll::host::DriverSession &driver);

// Windows DLLs (windows_checks.cpp).
std::string notA32BitWindowsDriver(const DriverFile &file);
Outcome callingConvention(pddll::host::DriverSession &driver);
std::string notAWindowsDll(const DriverFile &file);
Outcome win32Image(const DriverFile &file);

}  // namespace pddll::host::checks
