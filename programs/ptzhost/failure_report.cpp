// Each device's failure on serve's terminal, and the state file's, as the core reports them.
#include "ptzhost/failure_report.h"

namespace ptzhost {

namespace devices = pddll::host::devices;

DeviceFailureReport::DeviceFailureReport(devices::DeviceCore &core, std::ostream &terminal)
    : terminal_(std::make_shared<Terminal>()) {
    terminal_->out = &terminal;
    // The devices' uris by id, for the messages: they never change.
    auto uris = std::make_shared<std::map<std::string, std::string>>();
    for (const devices::DeviceState &device : core.devices()) (*uris)[device.id] = device.uri;
    core.subscribe([terminal = terminal_, uris](const devices::DeviceEvent &event) {
        if (event.kind != devices::DeviceEvent::Kind::fault) return;
        std::lock_guard<std::mutex> lock(terminal->mutex);
        if (terminal->out == nullptr) return;
        *terminal->out << "ptzhost: device " << event.device << " (" << (*uris)[event.device] << ") failed: "
                       << event.message << '\n' << std::flush;
    });
    for (const devices::DeviceState &device : core.devices()) {
        if (device.driver != devices::DriverState::failed) continue;
        std::lock_guard<std::mutex> lock(terminal_->mutex);
        terminal << "ptzhost: device " << device.id << " (" << device.uri << ") could not be opened: "
                 << (device.fault.empty() ? std::string("no reason given") : device.fault) << '\n' << std::flush;
    }
}

DeviceFailureReport::~DeviceFailureReport() {
    std::lock_guard<std::mutex> lock(terminal_->mutex);
    terminal_->out = nullptr;
}

KeptStateReport::KeptStateReport(devices::DeviceCore &core, std::ostream &errors)
    : terminal_(std::make_shared<Terminal>()) {
    terminal_->out = &errors;
    core.subscribe([terminal = terminal_](const devices::DeviceEvent &event) {
        if (event.kind != devices::DeviceEvent::Kind::keptState) return;
        std::lock_guard<std::mutex> lock(terminal->mutex);
        if (terminal->out == nullptr) return;
        *terminal->out << "ptzhost: " << event.message << '\n' << std::flush;
    });
}

KeptStateReport::~KeptStateReport() {
    std::lock_guard<std::mutex> lock(terminal_->mutex);
    terminal_->out = nullptr;
}

}  // namespace ptzhost
