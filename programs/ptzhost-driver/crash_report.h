// Windows: an exception the driver raises and nobody handles ends the driver
// process at once, with one last frame naming its code for the host. Without
// this, Windows (or Wine) would show a dialog or start a debugger instead.
#pragma once

#include "ptzhost-driver/channel.h"

namespace pddll::host {

// Installs the process's unhandled-exception filter; `channel` must outlive
// the process. Elsewhere, a crash is a signal the host sees: does nothing.
void reportCrashes(HostChannel &channel);

// Called first on each thread that calls into the driver: keeps stack in
// reserve so that the filter can run after a stack overflow.
void reserveStackForCrashReport();

}  // namespace pddll::host
