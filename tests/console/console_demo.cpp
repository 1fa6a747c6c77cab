// console_demo: the console's server and page over a made-up device core, for
// looking at the page and for the browser test's harness. A test double: no
// driver is loaded and no device exists; each command is answered with
// events of the shapes the real core reports, invented here.
//   - aux index 4 plays a crashed driver process (a fault, then Reopen);
//   - argument 2 of a preset or aux is refused (-2, nothing sent), as our driver does;
//   - a store keeps the preset under the name it was given;
//   - "address" outside 1..5 is corrected to the nearer bound, as a driver may ask.
//
//   console_demo [--listen 127.0.0.1:0]     prints the page's address, serves until SIGINT/SIGTERM
#include "text/bytes_text.h"
#include "devices/command_queue.h"
#include "devices/device_core.h"
#include "console/web/listen_address.h"
#include "console/web/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace pddll::host::console;
namespace devices = pddll::host::devices;
using pddll::host::Operation;

const unsigned char kIcon[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1f, 0xf3, 0xff,
    0x61, 0x00, 0x00, 0x00, 0x28, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0x60, 0x18, 0x9e, 0x40,
    0x43, 0xc7, 0xe4, 0x3f, 0x32, 0xa6, 0x9f, 0x01, 0xe8, 0x1a, 0x71, 0x61, 0xfa, 0x18, 0xe0, 0xb5,
    0xf8, 0x3e, 0x0a, 0x1e, 0x89, 0x06, 0x0c, 0x4c, 0x2c, 0x0c, 0x4d, 0x00, 0x00, 0x3a, 0xf2, 0x9a,
    0xa9, 0x23, 0x45, 0x89, 0xd3, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82
};

pddll::host::Capabilities demoCapabilities() {
    pddll::host::Capabilities caps;
    caps.presets = pddll::host::PresetRange{1, 999};  // as a driver of a thousand presets claims: the page pages them
    caps.aux = {{"Loop", 1}, {"Jump", 4}, {"Sleep", 7}};
    caps.parameters = {{"address", "1"}, {"Acceleration", "0"}};
    caps.controls = {{"1", std::string("High"), "button", 0, 0, {}},
                     {"3", std::nullopt, "button", 32, 0, {}},
                     {"4", std::nullopt, "textbox", 64, 16, {}},
                     {"7", std::nullopt, "combobox", 128, 24, {{"0", "Hello"}, {"1", "Smile"}}}};
    return caps;
}

class DemoCore : public devices::DeviceCore {
public:
    DemoCore() {
        // A model name with markup: the page must show it as text.
        driver_.models = {"Demo_Model1", "Demo-Model2", "<b>not bold</b>"};
        driver_.icon.assign(reinterpret_cast<const char *>(kIcon), sizeof kIcon);
        driver_.capabilities = demoCapabilities();
        addDevice("1", "tcp:127.0.0.1:4001", devices::LinkState::connected);
        addDevice("2", "log", devices::LinkState::logOnly);
    }
    ~DemoCore() override {
        for (auto &[id, device] : devices_) device->queue.stop();
        for (auto &[id, device] : devices_) device->worker.join();
    }

    const devices::DriverDescription &driver() const override { return driver_; }

    std::vector<devices::DeviceState> devices() const override {
        std::vector<devices::DeviceState> states;
        for (const auto &[id, device] : devices_) states.push_back(*this->device(id));
        return states;
    }

    std::optional<devices::DeviceState> device(const std::string &id) const override {
        const auto found = devices_.find(id);
        if (found == devices_.end()) return std::nullopt;
        std::lock_guard lock(mutex_);
        devices::DeviceState state;
        state.id = id;
        state.uri = found->second->uri;
        state.link = found->second->link;
        state.driver = found->second->failed ? devices::DriverState::failed : devices::DriverState::open;
        state.fault = found->second->failed ? "driver process crashed (SIGSEGV)" : "";
        state.model = driver_.models.front();
        state.parameters = found->second->parameters;
        state.presets = found->second->presets;
        return state;
    }

    devices::Submitted submit(const std::string &id, const Operation &command, devices::OutcomeHandler done,
                              const devices::CommandOptions & = {}) override {
        devices::Submitted submitted;
        submitted.id = ++lastId_;
        devices::QueuedCommand queued(command);
        queued.id = submitted.id;
        queued.done = std::move(done);
        if (devices_.at(id)->queue.push(std::move(queued)) == devices::PushOutcome::full) {
            devices::Outcome refused;
            refused.id = submitted.id;
            refused.refusal = devices::Refusal::queueFull;
            refused.reason = devices::refusalText(refused.refusal);
            submitted.settled = refused;
        }
        return submitted;
    }

    devices::Submitted stopMoving(const std::string &id, devices::OutcomeHandler done) override {
        return submit(id, Operation::movement(0, 0, 0), std::move(done));
    }

    devices::Submitted reopen(const std::string &id, devices::OutcomeHandler done) override {
        {
            std::lock_guard lock(mutex_);
            devices_.at(id)->failed = false;
        }
        devices::Submitted submitted;
        submitted.id = ++lastId_;
        devices::DeviceEvent call = event(devices::DeviceEvent::Kind::call, id, submitted.id);
        call.call = "pddll_init(context, 0, 0, sendData, setParameter)";
        call.result = 0x1000;
        emit(call);
        devices::DeviceEvent link = event(devices::DeviceEvent::Kind::reopened, id, submitted.id);
        link.message = "driver reopened";
        emit(link);
        devices::Outcome outcome;
        outcome.id = submitted.id;
        outcome.kind = devices::Outcome::Kind::called;
        if (done) done(outcome);
        return submitted;
    }

    bool forgetPreset(const std::string &, int32_t) override { return false; }

    void subscribe(std::function<void(const devices::DeviceEvent &)> listener) override {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

private:
    struct Device {
        std::string uri;
        devices::LinkState link = devices::LinkState::logOnly;
        bool failed = false;
        std::vector<devices::ParameterValue> parameters;
        std::vector<devices::StoredPreset> presets;  // by number
        devices::CommandQueue queue;
        std::thread worker;
    };

    static devices::DeviceEvent event(devices::DeviceEvent::Kind kind, const std::string &id, devices::CommandId command) {
        devices::DeviceEvent event;
        event.kind = kind;
        event.device = id;
        event.command = command;
        return event;
    }

    void addDevice(const std::string &id, const std::string &uri, devices::LinkState link) {
        auto device = std::make_unique<Device>();
        device->uri = uri;
        device->link = link;
        Device *raw = device.get();
        device->worker = std::thread([this, id, raw] {
            while (auto command = raw->queue.take()) {
                devices::Outcome outcome = run(id, *raw, *command);
                outcome.id = command->id;
                devices::DeviceEvent told = event(devices::DeviceEvent::Kind::outcome, id, command->id);
                told.outcome = outcome;
                emit(told);
                if (command->done) command->done(outcome);
            }
        });
        devices_.emplace(id, std::move(device));
    }

    void emit(const devices::DeviceEvent &event) {
        std::function<void(const devices::DeviceEvent &)> listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener) listener(event);
    }

    devices::Outcome sent(const std::string &id, const Device &device, devices::CommandId command, const std::string &bytes) {
        const bool connected = device.link == devices::LinkState::connected;
        devices::DeviceEvent callback = event(devices::DeviceEvent::Kind::callback, id, command);
        callback.callbackKind = "sendData";
        callback.bytes = bytes;
        callback.delivered = connected;
        emit(callback);
        if (connected) {
            devices::DeviceEvent received = event(devices::DeviceEvent::Kind::received, id, 0);
            received.bytes = "ok\r";
            emit(received);
        }
        devices::Outcome outcome;
        outcome.kind = devices::Outcome::Kind::called;
        outcome.sent = {{bytes, connected, ""}};
        return outcome;
    }

    void keepPreset(Device &device, int32_t number, const std::string &name) {
        std::lock_guard lock(mutex_);
        auto at = std::find_if(device.presets.begin(), device.presets.end(),
                               [number](const devices::StoredPreset &preset) { return preset.number >= number; });
        if (at != device.presets.end() && at->number == number) {
            at->name = name;
        } else {
            device.presets.insert(at, {number, name, {}});
        }
    }

    devices::Outcome called(const std::string &id, devices::CommandId command, const std::string &text, int64_t result = 0) {
        devices::DeviceEvent call = event(devices::DeviceEvent::Kind::call, id, command);
        call.call = text;
        call.result = result;
        emit(call);
        devices::Outcome outcome;
        outcome.kind = devices::Outcome::Kind::called;
        return outcome;
    }

    devices::Outcome failedOutcome(const std::string &id, devices::CommandId command, const std::string &message) {
        devices::DeviceEvent fault = event(devices::DeviceEvent::Kind::fault, id, command);
        fault.message = message;
        emit(fault);
        devices::Outcome outcome;
        outcome.refusal = devices::Refusal::notOpen;
        outcome.reason = std::string(devices::refusalText(outcome.refusal)) + ": " + message;
        return outcome;
    }

    devices::Outcome run(const std::string &id, Device &device, const devices::QueuedCommand &queued) {
        const Operation &command = *queued.operation();
        const devices::CommandId commandId = queued.id;
        {
            std::lock_guard lock(mutex_);
            if (device.failed) return failedOutcome(id, commandId, "the driver process is gone: reopen the device");
        }
        const auto n = [&](int i) { return std::to_string(command.numbers[i]); };
        switch (command.kind) {
        case Operation::gotoPreset:
        case Operation::storePreset:
        case Operation::aux: {
            const int code = command.kind == Operation::gotoPreset ? 102 : command.kind == Operation::storePreset ? 103 : 104;
            if (code == 104 && command.numbers[0] == 4) {
                {
                    std::lock_guard lock(mutex_);
                    device.failed = true;
                }
                return failedOutcome(id, commandId, "driver process crashed (SIGSEGV) in pddll_execute");
            }
            const std::string call = "pddll_execute(handle, " + std::to_string(code) + ", " + n(0) + ")";
            if (command.numbers[0] == 2) {
                called(id, commandId, call, -2);
                devices::Outcome refused;
                refused.refusal = devices::Refusal::driverRefused;
                refused.result = -2;
                refused.reason = std::string(devices::refusalText(refused.refusal)) + " (pddll_errRefused)";
                return refused;
            }
            called(id, commandId, call);
            if (command.kind == Operation::storePreset) keepPreset(device, command.numbers[0], command.name);
            return sent(id, device, commandId, "demo " + std::to_string(code) + " " + n(0));
        }
        case Operation::exec:  // the page has no raw command codes
            return failedOutcome(id, commandId, "the demo runs no raw command codes");
        case Operation::move:
            called(id, commandId, "pddll_movePtz(handle, " + n(0) + ", " + n(1) + ", " + n(2) + ")");
            return sent(id, device, commandId, "demo move " + n(0) + " " + n(1) + " " + n(2));
        case Operation::event: {
            const std::string call = "pddll_handleEvent(handle, \"" + command.name + "\", \"" + command.value + "\")";
            if (command.name == "address") {
                const long value = std::strtol(command.value.c_str(), nullptr, 10);
                std::string kept = command.value;
                if (value < 1 || value > 5) {
                    kept = value < 1 ? "1" : "5";
                    devices::DeviceEvent callback = event(devices::DeviceEvent::Kind::callback, id, commandId);
                    callback.callbackKind = "setParameter";
                    callback.name = command.name;
                    callback.value = kept;
                    emit(callback);
                    callback.kind = devices::DeviceEvent::Kind::parameter;
                    emit(callback);
                }
                {
                    std::lock_guard lock(mutex_);
                    device.parameters = {{command.name, kept}};
                }
                return called(id, commandId, call);
            }
            called(id, commandId, call);
            return sent(id, device, commandId, "demo event");
        }
        }
        return {};
    }

    devices::DriverDescription driver_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Device>> devices_;  // fixed after construction
    std::function<void(const devices::DeviceEvent &)> listener_;
    std::atomic<devices::CommandId> lastId_{0};
};

}  // namespace

int main(int argc, char **argv) {
    ServerOptions options;
    options.listen = {"127.0.0.1", 0};
    for (int i = 1; i < argc; ++i) {
        const auto listen = i + 1 < argc && std::strcmp(argv[i], "--listen") == 0 ? parseListenAddress(argv[++i]) : std::nullopt;
        if (!listen) {
            std::cerr << "usage: console_demo [--listen ADDRESS:PORT]\n";
            return 2;
        }
        options.listen = *listen;
    }
    boost::asio::io_context io;
    DemoCore core;
    Server server(io, core, options);
    server.start();
    std::cout << "console: " << server.pageUrl() << std::endl;

    boost::asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) {
        server.stop();
        io.stop();
    });
    io.run();
    return 0;
}
