// Ending a driver process with everything it started. Each driver process
// leads a process group of its own, so ending the group ends the processes
// the driver forked; a program that also sweeps orphans (ptzhost does) is a
// subreaper, so that processes which left the group are caught as well.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace pddll::host {

// Makes this process the reaper of its orphaned descendants, and every
// child that is not a registered driver process one to end with the next
// driver process. For programs whose only children are driver processes.
void sweepOrphans();

void registerDriverProcess(pid_t pid);

// Ends the driver process `pid` (already reaped when `exited`) and its
// group, reaps them, and returns how many processes other than the driver
// process were found and ended.
size_t endProcessGroup(pid_t pid, bool exited);

}  // namespace pddll::host
