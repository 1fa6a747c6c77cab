// The descriptor limit serve raises, and how many devices it holds.
#include "ptzhost/descriptor_budget.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <limits>

namespace ptzhost {

std::size_t devicesWithin(std::size_t descriptors) {
    const std::size_t reserved = kDescriptorsBesideDevices + kDriverProcessesStartedAtOnce * kDescriptorsWhileStarting;
    return descriptors > reserved ? (descriptors - reserved) / kDescriptorsPerDevice : 0;
}

std::size_t openingWave(std::size_t descriptors, std::size_t devicesOpen) {
    const std::size_t used = kDescriptorsBesideDevices + devicesOpen * kDescriptorsPerDevice;
    return descriptors > used ? (descriptors - used) / kDescriptorsAtPeak : 0;
}

std::size_t raiseDescriptorLimitFor(std::size_t devices, std::ostream &terminal) {
#if defined(_WIN32)
    (void)devices;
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
    const std::size_t room = devicesWithin(descriptors);
    if (devices > room) {
        terminal << "ptzhost: this process may open " << descriptors << " descriptors (its hard limit), so serve "
                 << "can hold about " << room << " devices of the " << devices << " given; each takes "
                 << kDescriptorsPerDevice << ". Devices past that will not open (raise the hard limit: "
                 << "ulimit -Hn, LimitNOFILE= in a systemd unit, nofile in /etc/security/limits.conf)\n"
                 << std::flush;
    }
    return descriptors;
#endif
}

}  // namespace ptzhost
