// Running a check in a child process, so that a driver that crashes or hangs
// fails that check instead of taking ptzhost down.
#pragma once

#include "checks.h"

#include <functional>

namespace ptzhost {

// Runs `body` in a forked child and returns its outcome; a child that dies
// of a signal, exits without an outcome, or outlives `timeoutSeconds` (then
// killed) yields a failure that says so.
Outcome runIsolated(const std::function<Outcome()> &body, double timeoutSeconds);

}  // namespace ptzhost
