// console_demo: the console's server and page over a made-up backend, for
// looking at the page and for the browser test's harness. A test double: no
// driver is loaded and no device exists; each command is answered with
// events of the shapes the real backend reports, invented here.
//   - aux index 4 plays a crashed driver process (a fault, then Reopen);
//   - "address" outside 1..5 is corrected to the nearer bound, as a driver may ask.
//
//   console_demo [--listen 127.0.0.1:0]     prints the page's address, serves until SIGINT/SIGTERM
#include "text/bytes_text.h"
#include "console/backend/command_queue.h"
#include "console/backend/driver_json.h"
#include "console/web/listen_address.h"
#include "console/web/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <nlohmann/json.hpp>

#include <cstring>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace {

using namespace pddll::host::console;
using nlohmann::json;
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
    caps.presets = pddll::host::PresetRange{1, 22};
    caps.aux = {{"Loop", 1}, {"Jump", 4}, {"Sleep", 7}};
    caps.parameters = {{"address", "1"}, {"Acceleration", "0"}};
    caps.controls = {{"1", std::string("High"), "button", 0, 0, {}},
                     {"3", std::nullopt, "button", 32, 0, {}},
                     {"4", std::nullopt, "textbox", 64, 16, {}},
                     {"7", std::nullopt, "combobox", 128, 24, {{"0", "Hello"}, {"1", "Smile"}}}};
    return caps;
}

class DemoBackend : public Backend {
public:
    DemoBackend() {
        addDevice("1", "tcp:127.0.0.1:4001", "connected");
        addDevice("2", "log", "log");
    }
    ~DemoBackend() override {
        for (auto &[id, device] : devices_) device->queue.stop();
        for (auto &[id, device] : devices_) device->worker.join();
    }

    std::string driverJson() override {
        // A model name with markup: the page must show it as text.
        return pddll::host::console::driverJson({"Demo_Model1", "Demo-Model2", "<b>not bold</b>"},
                                            std::string_view(reinterpret_cast<const char *>(kIcon), sizeof kIcon),
                                            demoCapabilities());
    }

    std::string devicesJson() override {
        std::lock_guard lock(mutex_);
        json list = json::array();
        for (auto &[id, device] : devices_) {
            list.push_back({{"id", id}, {"uri", device->uri}, {"link", device->link},
                            {"driver", device->failed ? "failed" : "open"},
                            {"fault", device->failed ? json("driver process crashed (SIGSEGV)") : json(nullptr)}});
        }
        return list.dump();
    }

    bool hasDevice(const std::string &id) override { return devices_.count(id) > 0; }

    Submitted submit(const std::string &id, const Operation &command) override {
        Submitted submitted;
        submitted.outcome = devices_.at(id)->queue.push(command);
        if (submitted.outcome == PushOutcome::full) {
            emit({{"type", "refused"}, {"device", id}, {"message", "command queue full"}});
        }
        return submitted;
    }

    Submitted reopen(const std::string &id) override {
        {
            std::lock_guard lock(mutex_);
            devices_.at(id)->failed = false;
        }
        emit({{"type", "call"}, {"device", id}, {"call", "pddll_init(context, 0, 0, sendData, setParameter)"},
              {"result", "handle"}});
        emit({{"type", "link"}, {"device", id}, {"state", "up"}, {"message", "driver reopened"}});
        return {};
    }

    void subscribe(std::function<void(const std::string &)> listener) override {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

private:
    struct Device {
        std::string uri, link;
        bool failed = false;
        CommandQueue queue;
        std::thread worker;
    };

    void addDevice(const std::string &id, const std::string &uri, const std::string &link) {
        auto device = std::make_unique<Device>();
        device->uri = uri;
        device->link = link;
        Device *raw = device.get();
        device->worker = std::thread([this, id, raw] {
            while (auto command = raw->queue.take()) run(id, *raw, std::get<Operation>(*command));
        });
        devices_.emplace(id, std::move(device));
    }

    void emit(const json &event) {
        std::function<void(const std::string &)> listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        if (listener) listener(event.dump());
    }

    void sent(const std::string &id, const Device &device, const std::string &bytes) {
        emit({{"type", "callback"}, {"device", id}, {"kind", "sendData"}, {"hex", pddll::host::hexPairs(bytes)},
              {"text", bytes}, {"delivered", device.link == "connected"}});
        if (device.link == "connected") {
            emit({{"type", "received"}, {"device", id}, {"hex", pddll::host::hexPairs("ok\r")},
                  {"text", pddll::host::printable("ok\r")}});
        }
    }

    void run(const std::string &id, Device &device, const Operation &command) {
        {
            std::lock_guard lock(mutex_);
            if (device.failed) {
                emit({{"type", "fault"}, {"device", id}, {"message", "the driver process is gone: reopen the device"}});
                return;
            }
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
                emit({{"type", "fault"}, {"device", id}, {"message", "driver process crashed (SIGSEGV) in pddll_execute"}});
                return;
            }
            emit({{"type", "call"}, {"device", id}, {"call", "pddll_execute(handle, " + std::to_string(code) + ", " + n(0) + ")"},
                  {"result", 0}});
            sent(id, device, "demo " + std::to_string(code) + " " + n(0));
            break;
        }
        case Operation::exec:  // the page has no raw command codes
            emit({{"type", "fault"}, {"device", id}, {"message", "the demo runs no raw command codes"}});
            break;
        case Operation::move:
            emit({{"type", "call"}, {"device", id}, {"call", "pddll_movePtz(handle, " + n(0) + ", " + n(1) + ", " + n(2) + ")"},
                  {"result", 0}});
            sent(id, device, "demo move " + n(0) + " " + n(1) + " " + n(2));
            break;
        case Operation::event: {
            const std::string call = "pddll_handleEvent(handle, \"" + command.name + "\", \"" + command.value + "\")";
            if (command.name == "address") {
                const long value = std::strtol(command.value.c_str(), nullptr, 10);
                if (value < 1 || value > 5) {
                    const std::string corrected = value < 1 ? "1" : "5";
                    emit({{"type", "callback"}, {"device", id}, {"kind", "setParameter"}, {"name", command.name},
                          {"value", corrected}});
                    emit({{"type", "parameter"}, {"device", id}, {"name", command.name}, {"value", corrected}});
                }
                emit({{"type", "call"}, {"device", id}, {"call", call}, {"result", 0}});
                break;
            }
            emit({{"type", "call"}, {"device", id}, {"call", call}, {"result", 0}});
            sent(id, device, "demo event");
            break;
        }
        }
    }

    std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Device>> devices_;  // fixed after construction
    std::function<void(const std::string &)> listener_;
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
    DemoBackend backend;
    Server server(io, backend, options);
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
