// The descriptor limit serve raises and the devices it could not open, told
// on the terminal (not only in the API).
#include "ptzhost/descriptor_budget.h"

#include <nlohmann/json.hpp>

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <chrono>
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

DeviceFailureReport::DeviceFailureReport(pddll::host::console::ConsoleBackend &backend, std::ostream &terminal)
    : backend_(backend), terminal_(terminal), watcher_([this] { watch(); }) {}

DeviceFailureReport::~DeviceFailureReport() {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    watcher_.join();
}

void DeviceFailureReport::watch() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!ending_) {
        lock.unlock();
        look();
        lock.lock();
        wake_.wait_for(lock, std::chrono::milliseconds(250), [this] { return ending_; });
    }
}

void DeviceFailureReport::look() {
    const auto devices = nlohmann::json::parse(backend_.devicesJson(), nullptr, false);
    if (!devices.is_array()) return;
    for (const auto &device : devices) {
        const std::string id = device.value("id", "");
        const bool failed = device.value("driver", "") == "failed";
        if (!failed) {
            reported_.erase(id);
            continue;
        }
        if (!reported_.insert(id).second) continue;
        const auto &fault = device["fault"];
        terminal_ << "ptzhost: device " << id << " (" << device.value("uri", "") << ") could not be opened: "
                  << (fault.is_string() ? fault.get<std::string>() : std::string("no reason given")) << '\n'
                  << std::flush;
    }
}

}  // namespace ptzhost
