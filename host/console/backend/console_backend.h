// The backend of `ptzhost serve`: one driver process and one instance per
// device, each device with a worker thread that takes its commands in order
// and a link on the console's event loop that delivers the driver's bytes.
// A driver that crashes or hangs fails that device until it is reopened; a
// link that drops is reconnected with backoff, and what is sent meanwhile
// is reported as not delivered.
#pragma once

#include "console/backend/backend.h"
#include "descriptors/capabilities.h"
#include "session/driver_session.h"

#include <boost/asio/io_context.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::console {

// What the three values of a move mean to a device: speeds (all zero stops)
// or the new absolute pan, tilt and zoom. The host and the device agree on
// it; the page draws its controls to fit.
enum class Moves { speed, position };

struct DeviceOptions {
    std::string uri;  // tcp:/serial:
    Moves moves = Moves::speed;
};

struct ConsoleOptions {
    std::string driver;
    pddll::host::SessionOptions session;      // how each device's driver process runs
    std::vector<DeviceOptions> devices;       // none: one device whose bytes only go to the log
    Moves logOnlyMoves = Moves::speed;        // that device's moves
    double writeTimeoutSeconds = 3;
    unsigned deviceBaud = 0;                  // for tcp: devices behind a serial line: pace the bytes to its rate
    size_t queueCapacity = 1024;              // commands that may wait for one device; beyond: refused
    // Devices past this many are not opened (no link, no driver process),
    // each failed with `notOpenedWhy`: the process's descriptors would not
    // hold them, and a console whose devices took every descriptor could
    // no longer answer its own page.
    size_t openableDevices = SIZE_MAX;
    std::string notOpenedWhy;
};

// One device as the backend runs it, for other front ends than the page.
struct DeviceSummary {
    std::string id;   // "1", "2", ...: the page's and the events' name for it
    std::string uri;  // as given, or "log"
    Moves moves = Moves::speed;
};

class ConsoleBackend final : public console::Backend {
public:
    // Keeps the options; nothing starts before open().
    ConsoleBackend(boost::asio::io_context &io, ConsoleOptions options);
    // Reads the driver's descriptors and opens every device; throws
    // DriverError, DriverFault or transport::TransportError (a bad URI).
    void open();
    ~ConsoleBackend() override;

    std::string driverJson() override { return driverJson_; }
    std::string devicesJson() override;
    bool hasDevice(const std::string &id) override;
    Submitted submit(const std::string &device, const Operation &operation) override;
    Submitted reopen(const std::string &device) override;
    void subscribe(std::function<void(const std::string &eventJson)> listener) override;

    // Stops the workers (each releases its instance) and closes the links;
    // the loop may still run. Returns how many instances were released.
    size_t stop();
    size_t deviceCount() const { return devices_.size(); }

    // What open() read of the driver: its model list and capabilities document.
    const std::vector<std::string> &models() const { return models_; }
    const Capabilities &capabilities() const { return capabilities_; }
    std::vector<DeviceSummary> devices() const;
    // The last move a device's queue took, from whichever front end (nothing
    // before the first). Called from any thread.
    std::optional<Operation> lastMove(const std::string &id) const;

    class Device;  // the implementation's

private:
    void emit(const std::string &eventJson);

    boost::asio::io_context &io_;
    ConsoleOptions options_;  // before the devices, which refer to it
    std::string driverJson_;
    std::vector<std::string> models_;
    Capabilities capabilities_;
    std::mutex listeners_mutex_;
    std::vector<std::function<void(const std::string &)>> listeners_;
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace pddll::host::console
