// The device core as `ptzhost serve` runs it: one driver process and one
// instance per device, each device with a worker thread that takes its
// commands in order and a link on the caller's event loop that delivers the
// driver's bytes. A driver that crashes or hangs fails that device until it
// is reopened; a link that drops is reconnected with backoff, and the
// instance reopened with the parameters the user set sent again.
#pragma once

#include "devices/device_core.h"
#include "devices/state_file.h"
#include "session/driver_session.h"
#include "session/move_mode.h"

#include <boost/asio/io_context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host::devices {

class DriverProcessShare;
class StateKeeper;

struct DeviceOptions {
    std::string uri;  // tcp:/serial:; empty: no device, the bytes only go to the log
    MoveMode moves = kDefaultMoveMode;
    std::string model;  // one of the driver's models; empty: the first
    std::string name;   // what people call it ("Stage left"), shown beside its id; empty: none
};

struct PoolOptions {
    std::string driver;
    pddll::host::SessionOptions session;  // how each device's driver process runs
    std::vector<DeviceOptions> devices;   // none: one device whose bytes only go to the log
    double writeTimeoutSeconds = 3;
    unsigned deviceBaud = 0;              // for tcp: devices behind a serial line: pace the bytes to its rate
    size_t queueCapacity = 1024;          // commands that may wait for one device; beyond: refused
    // A speed move's lease when its front end names none: the core stops the
    // device once this passes with no newer move. Zero: until stopped.
    std::chrono::milliseconds moveLease{5000};
    // Devices past this many are not opened (no link, no driver process),
    // each failed with `notOpenedWhy`: the process's descriptors would not
    // hold them, and a console whose devices took every descriptor could
    // no longer answer its own page.
    size_t openableDevices = SIZE_MAX;
    std::string notOpenedWhy;
    // Devices whose instances share one driver process (1: each its own).
    // Sharing saves the descriptors and memory of a process a device, for
    // thousands of devices; a driver that crashes or hangs then fails every
    // device of its process, and their calls wait for each other's.
    size_t devicesPerDriverProcess = 1;
    // Where the devices' parameters and presets are kept across restarts;
    // empty: nowhere. Written by a thread of its own, never on a command's way.
    std::string stateFile;
    // How the kept state is written: empty, writeStateFile (a test stands in for the disk).
    std::function<void(const std::string &path, const KeptState &state)> writeState;
    // A link that failed or dropped is tried again after the first wait,
    // doubled at each failure up to the last.
    std::chrono::milliseconds firstReconnectWait{250};
    std::chrono::milliseconds lastReconnectWait{8000};
};

// A model a device names that the driver does not list, or a kept-state
// file that is not whole, not sound or locked by another serve: the pool
// does not open.
class PoolError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class DevicePool final : public DeviceCore {
public:
    // Keeps the options; nothing starts before openDevices().
    DevicePool(boost::asio::io_context &io, PoolOptions options);
    // Checks and locks the state file, reads the driver's descriptors and
    // then the kept state, then opens every device; throws DriverError,
    // DriverFault, transport::TransportError (a bad URI) or PoolError (an
    // unknown model, a state file refused).
    void openDevices();
    ~DevicePool() override;

    const DriverDescription &driver() const override { return driver_; }
    std::vector<DeviceState> devices() const override;
    std::optional<DeviceState> device(const std::string &id) const override;
    bool hasDevice(const std::string &id) const override { return deviceWithId(id) != nullptr; }
    Submitted submit(const std::string &device, const Operation &operation, OutcomeHandler done = {},
                     const CommandOptions &options = {}) override;
    Submitted stopMoving(const std::string &device, OutcomeHandler done = {}) override;
    Submitted reopen(const std::string &device, OutcomeHandler done = {}) override;
    bool forgetPreset(const std::string &device, int32_t number) override;
    std::optional<std::string> renamePreset(const std::string &device, int32_t number, const std::string &name) override;
    void subscribe(std::function<void(const DeviceEvent &)> listener) override;
    KeptStateStatus keptState() const override;
    // What the start found in the state file: the entries kept for devices
    // not in this run, the devices whose place in the list changed.
    std::vector<std::string> keptStateNotes() const;

    // Stops the workers (each releases its instance), writes what the state
    // file is still to keep, and closes the links; the loop may still run.
    // Returns how many instances were released.
    size_t stop();
    size_t deviceCount() const { return devices_.size(); }

    class Device;  // the implementation's

private:
    Device *deviceWithId(const std::string &id) const;
    Submitted noSuchDevice();
    void emit(const DeviceEvent &event);
    // Device `index`'s kept part changed: the state file's writer takes it, if there is one.
    void keep(size_t index);

    boost::asio::io_context &io_;
    PoolOptions options_;  // before the devices, which refer to it
    DriverDescription driver_;
    using Listeners = std::vector<std::function<void(const DeviceEvent &)>>;
    std::mutex listeners_mutex_;
    std::shared_ptr<const Listeners> listeners_ = std::make_shared<Listeners>();  // replaced whole by subscribe()
    std::atomic<CommandId> lastId_{0};
    std::unique_ptr<StateKeeper> keeper_;  // before the devices, whose changes it takes
    std::vector<std::unique_ptr<DriverProcessShare>> shares_;  // before the devices, which use them
    std::vector<std::unique_ptr<Device>> devices_;
};

}  // namespace pddll::host::devices
