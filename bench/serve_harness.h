// What the benchmarks that run a real `ptzhost serve` share: listeners that
// stand in for devices (one epoll thread reading every link with the
// simulated device's reader), starting and ending serve, a blocking
// HTTP/1.1 client on one kept-alive connection, and what /proc tells of a
// process (CPU per thread, memory, descriptors).
#pragma once

#include "simulated_device/device_stream.h"

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace pddll::bench {

using Clock = std::chrono::steady_clock;

// The program's name in its messages ("serve_bench: ...").
void setProgramName(std::string name);
// Says why, ends the serve that runs (if any) and exits 1.
[[noreturn]] void die(const std::string &what);

// ------------------------------------------------------------ the devices
// What the devices' thread tells of each command it read.
class DeviceListener {
public:
    virtual ~DeviceListener() = default;
    virtual void parsed(std::size_t device, const pddll::device::Command &command, Clock::time_point at) = 0;
    virtual void roundDone() {}  // after each round of reads: a moment to pass batched figures on
};

// One listening socket per device on 127.0.0.1 and its one link, all on one
// epoll thread: far fewer processes than a ptzdevice each, reading the same way.
class DeviceFarm {
public:
    DeviceFarm(std::size_t count, Clock::duration idleGap, DeviceListener &listener);
    ~DeviceFarm();
    DeviceFarm(const DeviceFarm &) = delete;
    DeviceFarm &operator=(const DeviceFarm &) = delete;

    const std::vector<uint16_t> &ports() const { return ports_; }

private:
    struct LinkState;
    void watch(int fd, std::size_t device, bool listener);
    void take(std::size_t device, const std::vector<pddll::device::StreamItem> &items, Clock::time_point at);
    void run();

    Clock::duration idleGap_;
    bool closeListenersOnAccept_ = false;
    DeviceListener &listener_;
    int epoll_ = -1;
    std::vector<int> listeners_;
    std::vector<uint16_t> ports_;
    std::vector<std::unique_ptr<LinkState>> links_;
    std::optional<Clock::time_point> nearest_;  // the nearest end of a quiet gap
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ------------------------------------------------------------ ptzhost serve
struct Serve {
    pid_t pid = -1;
    int output = -1;
    std::string host, token;  // the console's "127.0.0.1:PORT" and its token
    std::string printed;      // what serve printed up to its console's address (and `alsoWanted`)
    std::thread drain;
};

// Starts `arguments` (the program first; it must print the console's
// address) with its output on a pipe, and waits until it printed the
// console's address and matched every one of `alsoWanted`. What it says
// later goes to standard error.
void startServe(Serve &serve, const std::vector<std::string> &arguments, const std::vector<std::regex> &alsoWanted = {});
// Polls the console until every one of `devices` has its driver open and its
// link up (dies after 180 s, or when a driver failed).
void waitUntilAllOpen(const Serve &serve, std::size_t devices);
// SIGTERM, then the seconds until serve has exited.
double endServe(Serve &serve);

// ------------------------------------------------------------ HTTP
// One kept-alive HTTP/1.1 connection to "ADDRESS:PORT" (IPv4), optionally
// from a given local address (e.g. 127.0.0.2: another client to a server
// that tells clients apart by address). Reads wait at most 10 s.
class HttpClient {
public:
    // Dies when it cannot connect, unless `mayFail` (then see connected()).
    explicit HttpClient(const std::string &host, const std::string &fromAddress = {}, bool mayFail = false);
    ~HttpClient();
    HttpClient(const HttpClient &) = delete;
    HttpClient &operator=(const HttpClient &) = delete;

    bool connected() const { return fd_ >= 0; }

    struct Answer {
        int status = 0;  // 0: the connection failed or closed without an answer
        std::string body;
        bool closes = false;  // the server said Connection: close
    };
    // One request with `headers` ("Name: value\r\n" each) beside Host and
    // Content-Length, and its answer read whole.
    Answer exchange(const std::string &method, const std::string &path, const std::string &headers,
                    const std::string &body);
    // The console's form: bearer token, JSON body when not empty. The status
    // (0 when the connection failed), the body into `body`.
    int request(const std::string &method, const std::string &path, const std::string &token, const std::string &json,
                std::string &body);

private:
    bool fill();

    std::string host_;
    int fd_ = -1;
    std::string buffer_;
};

// ------------------------------------------------------------ /proc
// A number field of a /proc file ("Pss:", "Threads:", ...), -1 when absent.
long kibField(const std::string &file, const std::string &field);
// The processes `pid` started, from each of its threads' lists.
std::vector<pid_t> allChildrenOf(pid_t pid);
// Context switches of every thread of a process, voluntary and not.
long contextSwitches(pid_t pid);
// CPU seconds of each thread of a process, by thread id (the scheduler's
// nanoseconds: the clock ticks of /proc/PID/stat miss short bursts).
std::map<std::string, double> threadCpuSeconds(pid_t pid);
// ... of a whole process: the sum of its threads that are running now.
double cpuSeconds(pid_t pid);
long descriptorsOf(pid_t pid);

// The p-th value (0..1) of `values`, which it sorts; 0 when there are none.
double percentile(std::vector<double> &values, double p);
// The soft descriptor limit to the hard one, and the hard one to the
// system's most where this process may raise it; serve inherits it.
void raiseOwnDescriptorLimit();

}  // namespace pddll::bench
