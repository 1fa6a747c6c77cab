// serve names on the terminal, not only in the API, each device that could
// not be opened and each driver that fails later, with why; and on standard
// error each spell of the state file's writes failing, and its end.
#pragma once

#include "devices/device_core.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <ostream>

namespace ptzhost {

class DeviceFailureReport {
public:
    // Names the devices failed already (not opened), then each driver fault
    // as the core reports it, until destroyed (before the core's end).
    DeviceFailureReport(pddll::host::devices::DeviceCore &core, std::ostream &terminal);
    ~DeviceFailureReport();
    DeviceFailureReport(const DeviceFailureReport &) = delete;
    DeviceFailureReport &operator=(const DeviceFailureReport &) = delete;

private:
    struct Terminal {
        std::mutex mutex;
        std::ostream *out = nullptr;  // null once the report ended
    };
    std::shared_ptr<Terminal> terminal_;
};

class KeptStateReport {
public:
    // Says so once when the state file's writes start failing, and once when
    // one succeeds again, as the core reports it, until destroyed.
    KeptStateReport(pddll::host::devices::DeviceCore &core, std::ostream &errors);
    ~KeptStateReport();
    KeptStateReport(const KeptStateReport &) = delete;
    KeptStateReport &operator=(const KeptStateReport &) = delete;

private:
    struct Terminal {
        std::mutex mutex;
        std::ostream *out = nullptr;  // null once the report ended
    };
    std::shared_ptr<Terminal> terminal_;
};

}  // namespace ptzhost
