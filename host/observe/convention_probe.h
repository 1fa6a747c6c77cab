// The calling-convention probe: calls every export of a loaded driver as a
// cdecl caller does, each at least twice with distinct arguments, through a
// thunk that watches the stack pointer and the callee-saved registers, and
// hands the driver callbacks that tell which convention its call sites need.
// It opens and releases instances of its own. 32-bit Windows only; elsewhere
// the report says it does not apply.
#pragma once

#include "observe/convention_report.h"
#include "loader/driver_library.h"

namespace pddll::host {

// Runs the probe on the calling thread; a fault in a call is recorded, not
// raised. Not to be run beside other calls into the same driver.
ConventionReport probeConventions(const DriverLibrary &library);

}  // namespace pddll::host
