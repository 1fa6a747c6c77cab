// Waiting on a pipe to the other side of a driver call (POSIX). An answer
// usually comes within microseconds, and the wake-up of a process asleep in
// poll() costs more than that: it is most of what a call through the driver
// process takes. So a waiter first looks again and again for a little while,
// paying at most that while of CPU, and only then sleeps. Not on a single
// CPU, where looking would only keep the other side from running.
#pragma once

#include <poll.h>
#include <sched.h>

#include <chrono>

namespace pddll::host {

inline constexpr std::chrono::microseconds kBriefSpin{50};

// What poll() with no wait says, once something is ready or the while is over.
inline int pollBriefly(pollfd *fds, nfds_t count) {
    static const bool severalCpus = [] {
        cpu_set_t cpus;
        return sched_getaffinity(0, sizeof cpus, &cpus) == 0 && CPU_COUNT(&cpus) > 1;
    }();
    if (!severalCpus) return 0;
    const auto until = std::chrono::steady_clock::now() + kBriefSpin;
    for (;;) {
        const int ready = ::poll(fds, count, 0);
        if (ready != 0 || std::chrono::steady_clock::now() >= until) return ready;
    }
}

}  // namespace pddll::host
