// The backend of `ptzhost serve`: one driver process and one instance per
// device, each device with a worker thread that takes its commands in order
// and a link on the console's event loop that delivers the driver's bytes.
// A driver that crashes or hangs fails that device until it is reopened; a
// link that drops is reconnected with backoff, and what is sent meanwhile
// is reported as not delivered.
#pragma once

#include "console/backend/backend.h"
#include "session/driver_session.h"

#include <boost/asio/io_context.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace pddll::host::console {

struct ConsoleOptions {
    std::string driver;
    pddll::host::SessionOptions session;      // how each device's driver process runs
    std::vector<std::string> devices;         // tcp:/serial: URIs; none: one device whose bytes only go to the log
    double writeTimeoutSeconds = 3;
    unsigned deviceBaud = 0;                  // for tcp: devices behind a serial line: pace the bytes to its rate
};

class ConsoleBackend final : public console::Backend {
public:
    // Reads the driver's descriptors and opens every device; throws
    // DriverError, DriverFault or transport::TransportError (a bad URI).
    ConsoleBackend(boost::asio::io_context &io, ConsoleOptions options);
    ~ConsoleBackend() override;

    std::string driverJson() override { return driverJson_; }
    std::string devicesJson() override;
    bool hasDevice(const std::string &id) override;
    void submit(const std::string &device, const Operation &operation) override;
    void reopen(const std::string &device) override;
    void subscribe(std::function<void(const std::string &eventJson)> listener) override;

    // Stops the workers and closes the links; the loop may still run.
    void stop();

    class Device;  // the implementation's

private:
    void emit(const std::string &eventJson);

    ConsoleOptions options_;  // before the devices, which refer to it
    std::string driverJson_;
    std::mutex listeners_mutex_;
    std::vector<std::function<void(const std::string &)>> listeners_;
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace pddll::host::console
