// The descriptor limit serve raises, and how many devices it holds.
#include "ptzhost/descriptor_budget.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <limits>

namespace ptzhost {

std::size_t descriptorsFor(std::size_t devices, std::size_t perDriverProcess) {
    const std::size_t processes = (devices + perDriverProcess - 1) / perDriverProcess;
    return kDescriptorsBesideDevices + kDriverProcessesStartedAtOnce * kDescriptorsWhileStarting +
           devices * kDescriptorsPerLink + processes * kDescriptorsPerDriverProcess;
}

std::size_t devicesWithin(std::size_t descriptors, std::size_t perDriverProcess) {
    if (perDriverProcess == 0) perDriverProcess = 1;
    // No limit to speak of (RLIM_INFINITY, Windows): as many as asked.
    if (descriptors >= std::numeric_limits<std::size_t>::max() / 8) return std::numeric_limits<std::size_t>::max();
    if (descriptorsFor(0, perDriverProcess) > descriptors) return 0;
    // At least one descriptor a device: the answer is below this, and found by halving.
    std::size_t fits = 0, over = descriptors + 1;
    while (over - fits > 1) {
        const std::size_t middle = fits + (over - fits) / 2;
        (descriptorsFor(middle, perDriverProcess) <= descriptors ? fits : over) = middle;
    }
    return fits;
}

std::size_t raiseDescriptorLimitFor(std::size_t devices, std::size_t perDriverProcess, std::ostream &terminal) {
#if defined(_WIN32)
    (void)devices;
    (void)perDriverProcess;
    (void)terminal;
    return std::numeric_limits<std::size_t>::max();  // handles, not a per-process descriptor table
#else
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::numeric_limits<std::size_t>::max();
    if (limit.rlim_cur != limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
    }
    if (limit.rlim_cur == RLIM_INFINITY) return std::numeric_limits<std::size_t>::max();
    const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
    const std::size_t room = devicesWithin(descriptors, perDriverProcess);
    if (devices > room) {
        terminal << "ptzhost: this process may open " << descriptors << " descriptors (its hard limit), so serve "
                 << "can hold about " << room << " devices of the " << devices << " given. Devices past that "
                 << "will not open (raise the hard limit: ulimit -Hn, LimitNOFILE= in a systemd unit, nofile in "
                 << "/etc/security/limits.conf";
        // Sharing driver processes is the other way, where the links alone fit.
        for (std::size_t shared = perDriverProcess + 1; shared <= 64; ++shared) {
            if (devicesWithin(descriptors, shared) >= devices) {
                terminal << "; or let devices share driver processes: --devices-per-driver-process " << shared;
                break;
            }
        }
        terminal << ")\n" << std::flush;
    }
    return descriptors;
#endif
}

}  // namespace ptzhost
