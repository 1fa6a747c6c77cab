// From a host's callback to a device's parsed state, over loopback TCP: a
// command sent through our driver (in ptzhost's process, and in a driver
// process of its own) beside a raw socket write of the same bytes, in the
// same run; and moves sustained through the driver process, counted at the
// device. The device is a thread of this program reading as ptzdevice does.
// Each path's "x_raw" counter is its time per command over the raw write's,
// measured earlier in the same run. Each path times a whole driver call, so
// it holds the stretch from the host's callback to the device, and more.
//
// Where the time goes: the raw write is loopback TCP (about half of it inside
// write()) and the device thread's wake-up in read(); the transport's write
// adds a mutex and a send() on the caller's thread, the driver's call its
// encoding and the host's record of its callback; the driver process adds
// four pipe crossings (request, callback, answer, result), each a write and
// a wake-up of the other side asleep in poll() or read().
#include "transport/blocking_connection.h"
#include "simulated_device/device_stream.h"
#include "session/driver_session.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

namespace transport = pddll::host::transport;
using pddll::host::CallbackEvent;

const std::string kGoto5("goto-  5\0", 9);

using Clock = std::chrono::steady_clock;
double rawNanosPerCommand = 0;  // BM_RawSocketWrite's, once it ran

// Times the loop that follows; reports nanoseconds per command over the raw
// write's when it goes out of scope.
class AgainstRaw {
public:
    explicit AgainstRaw(benchmark::State &state) : state_(state), start_(Clock::now()) {}
    ~AgainstRaw() {
        const double nanos = std::chrono::duration<double, std::nano>(Clock::now() - start_).count() /
                             static_cast<double>(std::max<benchmark::IterationCount>(state_.iterations(), 1));
        if (rawNanosPerCommand > 0) state_.counters["x_raw"] = nanos / rawNanosPerCommand;
    }
    AgainstRaw(const AgainstRaw &) = delete;
    AgainstRaw &operator=(const AgainstRaw &) = delete;

private:
    benchmark::State &state_;
    Clock::time_point start_;
};

// A device on 127.0.0.1: counts every command its stream reader parses.
class LoopbackDevice {
public:
    LoopbackDevice() {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address);
        listen(listener_, 4);
        socklen_t length = sizeof address;
        getsockname(listener_, reinterpret_cast<sockaddr *>(&address), &length);
        port_ = ntohs(address.sin_port);
        reader_ = std::thread([this] { serve(); });
    }
    ~LoopbackDevice() {
        shutdown(listener_, SHUT_RDWR);
        close(listener_);
        reader_.join();
    }
    int port() const { return port_; }
    uint64_t commands() const { return commands_.load(std::memory_order_acquire); }
    // Spins until the device has parsed more than `seen` commands.
    void waitBeyond(uint64_t seen) const {
        while (commands() <= seen) {
        }
    }

private:
    void serve() {
        for (;;) {
            const int client = accept(listener_, nullptr, nullptr);
            if (client < 0) return;
            pddll::device::StreamReader stream;
            char buffer[4096];
            for (ssize_t n; (n = read(client, buffer, sizeof buffer)) > 0;) {
                for (const auto &item : stream.feed({buffer, static_cast<size_t>(n)}, pddll::device::Clock::now())) {
                    if (std::holds_alternative<pddll::device::Command>(item)) commands_.fetch_add(1, std::memory_order_release);
                }
            }
            for (const auto &item : stream.finish()) {
                if (std::holds_alternative<pddll::device::Command>(item)) commands_.fetch_add(1, std::memory_order_release);
            }
            close(client);
        }
    }

    int listener_ = -1, port_ = 0;
    std::atomic<uint64_t> commands_{0};
    std::thread reader_;
};

LoopbackDevice &device() {
    static LoopbackDevice instance;
    return instance;
}

std::string endpoint() { return "tcp:127.0.0.1:" + std::to_string(device().port()); }

// The floor: the same nine bytes written straight to a socket.
void BM_RawSocketWrite(benchmark::State &state) {
    const int link = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(device().port()));
    connect(link, reinterpret_cast<sockaddr *>(&address), sizeof address);
    const int on = 1;
    setsockopt(link, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    const auto start = Clock::now();
    for (auto _ : state) {
        const uint64_t seen = device().commands();
        if (write(link, kGoto5.data(), kGoto5.size()) != 9) state.SkipWithError("write failed");
        device().waitBeyond(seen);
    }
    rawNanosPerCommand = std::chrono::duration<double, std::nano>(Clock::now() - start).count() /
                         static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    close(link);
}
BENCHMARK(BM_RawSocketWrite)->UseRealTime();

// Our driver with an open instance, whose sendData writes the bytes to the
// device through ptzhost's transport before it returns.
struct DriverToDevice {
    explicit DriverToDevice(bool inProcess) : link(transport::parseEndpoint(endpoint())) {
        pddll::host::SessionOptions options;
        options.inProcess = inProcess;
        options.launcher = {PTZHOST_DRIVER};
        options.answer = [this](const CallbackEvent &event) {
            link.write(event.bytes);
            return 0;
        };
        driver = pddll::host::openDriverSession(PDDLL_DRIVER_PATH, options);
        const uint64_t before = device().commands();
        handle = static_cast<uint64_t>(driver->init(0xC0FFEE).value);
        device().waitBeyond(before);  // the opening text has arrived
    }
    ~DriverToDevice() { driver->release(handle); }

    transport::BlockingConnection link;
    std::unique_ptr<pddll::host::DriverSession> driver;
    uint64_t handle = 0;
};

// pddll_execute(handle, 102, 5), until the device has parsed it.
void driverToDevice(benchmark::State &state, bool inProcess) {
    DriverToDevice path(inProcess);
    auto &driver = path.driver;
    const uint64_t handle = path.handle;
    const AgainstRaw ratio(state);
    for (auto _ : state) {
        const uint64_t seen = device().commands();
        driver->execute(handle, 102, 5);
        device().waitBeyond(seen);
    }
}
void BM_DriverInProcessToDevice(benchmark::State &state) { driverToDevice(state, true); }
void BM_DriverProcessToDevice(benchmark::State &state) { driverToDevice(state, false); }
BENCHMARK(BM_DriverInProcessToDevice)->UseRealTime();
BENCHMARK(BM_DriverProcessToDevice)->UseRealTime();

// Where the time goes: the transport's blocking write alone, and a call
// through the driver process alone (its callback answered at once, nothing
// delivered).
void BM_TransportWriteToDevice(benchmark::State &state) {
    transport::BlockingConnection link(transport::parseEndpoint(endpoint()));
    const AgainstRaw ratio(state);
    for (auto _ : state) {
        const uint64_t seen = device().commands();
        link.write(kGoto5);
        device().waitBeyond(seen);
    }
}
BENCHMARK(BM_TransportWriteToDevice)->UseRealTime();

void BM_DriverProcessCallAlone(benchmark::State &state) {
    pddll::host::SessionOptions options;
    options.launcher = {PTZHOST_DRIVER};
    const auto driver = pddll::host::openDriverSession(PDDLL_DRIVER_PATH, options);
    const auto handle = static_cast<uint64_t>(driver->init(0xC0FFEE).value);
    for (auto _ : state) benchmark::DoNotOptimize(driver->execute(handle, 102, 5));
    driver->release(handle);
}
BENCHMARK(BM_DriverProcessCallAlone)->UseRealTime();

// Moves back to back through the driver process, each delivered before the
// next; the device's count at the end says none was lost.
void BM_SustainedMoves(benchmark::State &state) {
    DriverToDevice path(false);
    auto &driver = path.driver;
    const uint64_t handle = path.handle;
    const uint64_t before = device().commands();
    int32_t i = 0;
    for (auto _ : state) {
        ++i;
        driver->movePtz(handle, i % 1000, -(i % 500), i % 100);
    }
    driver->execute(handle, 102, 5);  // ends the last move, as the next command does
    const uint64_t expected = before + static_cast<uint64_t>(state.iterations()) + 1;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (device().commands() < expected && std::chrono::steady_clock::now() < deadline) {
    }
    state.counters["moves/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["lost"] = static_cast<double>(expected - std::min(expected, device().commands()));
}
BENCHMARK(BM_SustainedMoves)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
