// Starting and ending driver processes with everything they started (POSIX).
// Each driver process leads a process group of its own, so ending the group
// ends the processes the driver forked; it dies with the host (a parent-death
// signal, SIGKILL); a record of each running group in the user's runtime
// folder lets the next host end what a killed host left behind; a program
// that also sweeps orphans (ptzhost does) is a subreaper, so that processes
// which left the group are caught as well.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace pddll::host {

// A driver process just started: its pid (and process group) and the host's
// ends of the pipes on its standard input, output and error.
struct SpawnedProcess {
    pid_t pid = -1;
    int requests = -1, replies = -1, output = -1;
};

// Starts `arguments` (the program first, looked up on PATH when it names no
// folder) with the three pipes and no other descriptor, in a process group
// of its own, with SIGKILL as its parent-death signal. It is registered as a
// driver process before any orphan sweep can look, and its group recorded.
// Every start runs on one thread of the host's that lives as long as the
// host, the parent whose death the signal follows (the signal follows a
// thread, not a process). Throws DriverError when it cannot be started.
SpawnedProcess spawnDriverProcess(const std::vector<std::string> &arguments);

// Makes this process the reaper of its orphaned descendants, and every
// child that is not a registered driver process one to end: they are swept
// every second (but for those still in the group of a driver process not yet
// through endProcessGroup, which ends and counts them), and once more when
// the program exits. For programs whose only children are driver processes.
void sweepOrphans();
// One sweep now, when sweepOrphans() was called; how many processes it ended.
size_t sweepOrphansNow();

// Ends what hosts that are gone (killed, so that they could not end it
// themselves) left of their driver processes, by the records in the runtime
// folder: a process is signalled only when its start time shows it is the
// one recorded, or one that bears the mark of a host that is gone. How many
// it ended. Done once by the first start of a driver process, too.
size_t sweepLeftByDeadHosts();

// The folder of those records: $XDG_RUNTIME_DIR/ptzhost, or
// /tmp/ptzhost-UID; made 0700, and not used unless it is a folder of this
// user's that nobody else may enter. Empty when there is none.
std::string driverRecordFolder();

// Ends every driver process this program started, with its group, and
// every orphan, at once (SIGKILL), from any thread: for a program that must
// end now, whatever its other threads are doing.
void endEveryDriverProcessNow();

// Sends SIGKILL to the driver process `pid`'s group, unless it was reaped
// (which endProcessGroup and reapedDriverProcess tell): safe from any thread.
void killDriverProcessGroup(pid_t pid);
// waitpid(pid, WNOHANG | WUNTRACED) for a driver process, such that no
// signal can reach a reaped pid: what waitpid returned, its status in `status`.
pid_t waitDriverProcess(pid_t pid, int &status);

// Ends the driver process `pid` (already reaped when `exited`) and its
// group, reaps them, forgets its record, and returns how many processes
// other than the driver process were found and ended. Sweeps for orphans
// only when the group held others: a sound driver forks nothing, and one
// sweep per ended driver process would make ending n of them cost n².
size_t endProcessGroup(pid_t pid, bool exited);

}  // namespace pddll::host
