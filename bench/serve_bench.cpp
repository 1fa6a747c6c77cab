// ptzhost serve under load: many devices (one listener of this program's own
// per device, on 127.0.0.1, reading each link with the simulated device's
// reader), each with its own driver process, and clients sending moves and
// presets across all of them over the console's HTTP API at a paced rate.
// Reports commands per second (sent, answered, parsed at the devices), p50
// and p99 from each request's sending to the device's parsed command, the
// request's own answer time, proportional memory per device (smaps_rollup),
// threads, where the CPU time went (each thread's schedstat, in ns) and the
// time from SIGTERM to exit. By default serve and the floor server
// (floor_server.cpp) run in turn at each of the rates, on the same devices,
// each figure beside the floor's: CPU per command, the highest rate with p99
// under 5 ms, p99 at the top rate; `--floor none` runs serve alone at
// `--rate`, in full. A program run by hand (README.md), not a test.
//
//   serve_bench [--devices 1000] [--rates 4000,8000,12000,16000,20000] [--seconds 10]
//               [--clients 16] [--idle-gap-us 1000] [--ptzhost PATH] [--driver PATH]
//               [--floor PATH | --floor none --rate 20000] [--wait yes]
//               [--devices-per-driver-process N]
#include "simulated_device/device_stream.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;
using pddll::device::Command;
using pddll::device::CommandKind;

struct Options {
    std::size_t devices = 1000;
    double rate = 20000;  // commands per second across all devices
    double seconds = 10;
    std::size_t clients = 16;
    long idleGapMicros = 1000;  // the device's: ends a move's last number
    std::string ptzhost = PTZHOST_PATH;
    std::string driver = PDDLL_DRIVER_PATH;
    // The floor server run beside serve, alternated, at each of `rates`
    // ("none": serve alone, at `rate`).
    std::string floor = FLOOR_SERVER_PATH;
    std::vector<double> rates = {4000, 8000, 12000, 16000, 20000};
    // Each request asks to wait for its command's outcome ("wait": true):
    // answered 200 once the driver's call ended, not 202 once queued.
    bool wait = false;
    // serve's --devices-per-driver-process (1: a process a device, as the floor).
    std::size_t devicesPerDriverProcess = 1;
};

// What one run measured.
struct Figures {
    double sentRate = 0, parsedRate = 0, p50 = 0, p99 = 0;
    double hostMicros = 0, driverMicros = 0;  // CPU per command parsed
    double sigtermSeconds = 0, startSeconds = 0, megabytesPerDevice = 0;
};

pid_t runningServer = -1;  // ended when the benchmark gives up, so that it does not outlive it

[[noreturn]] void die(const std::string &what) {
    std::cerr << "serve_bench: " << what << '\n';
    if (runningServer > 0) kill(runningServer, SIGTERM);
    std::exit(1);
}

// ------------------------------------------------------------ the pairing
// A command the clients sent, waiting for its device to read it.
struct Sent {
    CommandKind kind;
    std::array<int32_t, 3> values;
    Clock::time_point at;
};

struct DeviceLedger {
    std::mutex mutex;
    std::deque<Sent> waiting;
};

std::vector<DeviceLedger> ledgers;
std::atomic<std::uint64_t> parsedCommands{0}, unmatched{0};
std::mutex samplesMutex;
std::vector<double> gotoMicros, moveMicros;  // request sent to command parsed

void noteSent(std::size_t device, const Sent &sent) {
    DeviceLedger &ledger = ledgers[device];
    const std::lock_guard<std::mutex> lock(ledger.mutex);
    ledger.waiting.push_back(sent);
}

// The oldest waiting command like this one: those before it were replaced
// (a newer move) or are still on their way.
void noteParsed(std::size_t device, const Command &command, Clock::time_point at, std::vector<double> &gotos,
                std::vector<double> &moves) {
    if (command.kind == CommandKind::init) return;
    ++parsedCommands;
    DeviceLedger &ledger = ledgers[device];
    const std::lock_guard<std::mutex> lock(ledger.mutex);
    for (auto it = ledger.waiting.begin(); it != ledger.waiting.end(); ++it) {
        if (it->kind != command.kind || it->values != command.values) continue;
        const double micros = std::chrono::duration<double, std::micro>(at - it->at).count();
        (command.kind == CommandKind::move ? moves : gotos).push_back(micros);
        ledger.waiting.erase(ledger.waiting.begin(), it + 1);
        return;
    }
    ++unmatched;
}

// ------------------------------------------------------------ the devices
// One listening socket per device and its one link, all on one epoll thread:
// far fewer processes than a ptzdevice each, reading the same way.
class DeviceFarm {
public:
    DeviceFarm(std::size_t count, Clock::duration idleGap) : idleGap_(idleGap) {
        // A listener and a link a device: where this process's limit holds
        // fewer (10,000 devices in 20,000 descriptors), each listener closes
        // once its link is taken, and a link that drops cannot come back.
        rlimit limit{};
        getrlimit(RLIMIT_NOFILE, &limit);
        closeListenersOnAccept_ = limit.rlim_cur != RLIM_INFINITY && 2 * count + 256 > limit.rlim_cur;
        if (closeListenersOnAccept_) {
            std::fprintf(stderr, "serve_bench: %zu devices take more descriptors than this process may open (%llu): "
                                 "each device's listener closes once its link is taken (a link cannot come back)\n",
                         count, static_cast<unsigned long long>(limit.rlim_cur));
        }
        epoll_ = epoll_create1(EPOLL_CLOEXEC);
        for (std::size_t i = 0; i < count; ++i) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd, 4) != 0) {
                die(std::string("cannot listen on 127.0.0.1: ") + std::strerror(errno));
            }
            socklen_t size = sizeof address;
            getsockname(fd, reinterpret_cast<sockaddr *>(&address), &size);
            ports_.push_back(ntohs(address.sin_port));
            listeners_.push_back(fd);
            watch(fd, Entry{i, true});
        }
        links_.resize(count);
        thread_ = std::thread([this] { run(); });
    }
    ~DeviceFarm() {
        stop_ = true;
        thread_.join();
        for (int fd : listeners_) {
            if (fd >= 0) close(fd);
        }
        for (auto &link : links_) {
            if (link && link->fd >= 0) close(link->fd);
        }
        close(epoll_);
    }

    const std::vector<uint16_t> &ports() const { return ports_; }

private:
    struct Entry {
        std::size_t device;
        bool listener;
    };
    struct LinkState {
        int fd = -1;
        pddll::device::StreamReader reader;
        explicit LinkState(Clock::duration gap) : reader(gap) {}
    };

    void watch(int fd, Entry entry) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.u64 = (entry.device << 1) | (entry.listener ? 1 : 0);
        epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
    }

    void take(std::size_t device, const std::vector<pddll::device::StreamItem> &items, Clock::time_point at) {
        for (const auto &item : items) {
            if (const auto *command = std::get_if<Command>(&item)) noteParsed(device, *command, at, gotos_, moves_);
        }
    }

    void run() {
        std::vector<epoll_event> events(256);
        char buffer[4096];
        while (!stop_) {
            // Until the nearest quiet gap ends (1 ms at most, to see stop_).
            auto wait = std::chrono::nanoseconds(std::chrono::milliseconds(1));
            if (nearest_) wait = std::clamp(std::chrono::duration_cast<std::chrono::nanoseconds>(*nearest_ - Clock::now()),
                                            std::chrono::nanoseconds(0), wait);
            const timespec timeout{0, static_cast<long>(wait.count())};
            const int ready = epoll_pwait2(epoll_, events.data(), static_cast<int>(events.size()), &timeout, nullptr);
            const auto now = Clock::now();
            for (int i = 0; i < ready; ++i) {
                const std::size_t device = events[i].data.u64 >> 1;
                if (events[i].data.u64 & 1) {
                    const int fd = accept4(listeners_[device], nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                    if (fd < 0) continue;
                    if (links_[device] && links_[device]->fd >= 0) close(links_[device]->fd);  // a reconnect
                    links_[device] = std::make_unique<LinkState>(idleGap_);
                    links_[device]->fd = fd;
                    watch(fd, Entry{device, false});
                    if (closeListenersOnAccept_) {
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, listeners_[device], nullptr);
                        close(listeners_[device]);
                        listeners_[device] = -1;
                    }
                    continue;
                }
                LinkState &link = *links_[device];
                for (;;) {
                    const ssize_t n = read(link.fd, buffer, sizeof buffer);
                    if (n > 0) {
                        take(device, link.reader.feed(std::string_view(buffer, static_cast<size_t>(n)), now), now);
                        continue;
                    }
                    if (n == 0) {
                        take(device, link.reader.finish(), now);
                        epoll_ctl(epoll_, EPOLL_CTL_DEL, link.fd, nullptr);
                        close(link.fd);
                        link.fd = -1;
                    }
                    break;
                }
            }
            // Moves end by a quiet gap: settle every reader whose gap is over.
            const auto settledAt = Clock::now();
            nearest_.reset();
            for (std::size_t device = 0; device < links_.size(); ++device) {
                auto &link = links_[device];
                if (!link || link->fd < 0) continue;
                if (auto deadline = link->reader.deadline(); deadline && *deadline <= settledAt) {
                    take(device, link->reader.idle(settledAt), settledAt);
                }
                if (const auto deadline = link->reader.deadline()) nearest_ = std::min(nearest_.value_or(*deadline), *deadline);
            }
            if (!gotos_.empty() || !moves_.empty()) flush();
        }
        flush();
    }

    void flush() {
        const std::lock_guard<std::mutex> lock(samplesMutex);
        gotoMicros.insert(gotoMicros.end(), gotos_.begin(), gotos_.end());
        moveMicros.insert(moveMicros.end(), moves_.begin(), moves_.end());
        gotos_.clear();
        moves_.clear();
    }

    Clock::duration idleGap_;
    bool closeListenersOnAccept_ = false;
    int epoll_ = -1;
    std::vector<int> listeners_;
    std::vector<uint16_t> ports_;
    std::vector<std::unique_ptr<LinkState>> links_;
    std::vector<double> gotos_, moves_;
    std::optional<Clock::time_point> nearest_;  // the nearest end of a quiet gap
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// ------------------------------------------------------------ ptzhost serve
struct Serve {
    pid_t pid = -1;
    int output = -1;
    std::string host, token;
    std::thread drain;
};

void startServe(Serve &serve, const Options &options, const std::vector<uint16_t> &ports) {
    std::vector<std::string> arguments = {options.ptzhost, "serve", options.driver, "--listen", "127.0.0.1:0"};
    if (options.devicesPerDriverProcess > 1 && options.ptzhost.find("floor") == std::string::npos) {
        arguments.push_back("--devices-per-driver-process");
        arguments.push_back(std::to_string(options.devicesPerDriverProcess));
    }
    for (uint16_t port : ports) {
        arguments.push_back("--device");
        arguments.push_back("tcp:127.0.0.1:" + std::to_string(port));
    }
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&serve.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start ptzhost");
    runningServer = serve.pid;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    serve.output = out[0];

    std::string seen;
    const std::regex url(R"(http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+))");
    const auto until = Clock::now() + std::chrono::seconds(120);
    std::smatch found;
    char buffer[4096];
    while (Clock::now() < until) {
        const ssize_t n = read(serve.output, buffer, sizeof buffer);
        if (n <= 0) die("ptzhost serve ended before it served:\n" + seen);
        seen.append(buffer, static_cast<size_t>(n));
        if (std::regex_search(seen, found, url)) break;
    }
    if (found.empty()) die("ptzhost serve did not print its address");
    serve.host = found[1];
    serve.token = found[2];
    std::cerr << seen;
    serve.drain = std::thread([fd = serve.output] {  // what serve says later: shown, never left to fill the pipe
        char rest[4096];
        for (ssize_t n; (n = read(fd, rest, sizeof rest)) > 0;) std::cerr.write(rest, n);
    });
}

// SIGTERM, then the seconds until serve has exited.
double endServe(Serve &serve) {
    const auto asked = Clock::now();
    kill(serve.pid, SIGTERM);
    int status = 0;
    waitpid(serve.pid, &status, 0);
    runningServer = -1;
    const double took = std::chrono::duration<double>(Clock::now() - asked).count();
    serve.drain.join();
    close(serve.output);
    return took;
}

// ------------------------------------------------------------ HTTP
class HttpClient {
public:
    explicit HttpClient(const std::string &host) : host_(host) {
        const auto colon = host.find(':');
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(std::stoi(host.substr(colon + 1))));
        inet_pton(AF_INET, host.substr(0, colon).c_str(), &address.sin_addr);
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd_ < 0 || connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            die(std::string("cannot connect to serve: ") + std::strerror(errno));
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{10, 0};
        setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~HttpClient() { close(fd_); }

    // The status, and the body into `body`; 0 when the connection failed.
    int request(const std::string &method, const std::string &path, const std::string &token, const std::string &json,
                std::string &body) {
        std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\nAuthorization: Bearer " + token +
                           "\r\n";
        if (!json.empty()) {
            text += "Content-Type: application/json\r\nContent-Length: " + std::to_string(json.size()) + "\r\n";
        }
        text += "\r\n" + json;
        for (size_t done = 0; done < text.size();) {
            const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0) return 0;
            done += static_cast<size_t>(n);
        }
        size_t end;
        while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
            if (!fill()) return 0;
        }
        const std::string head = buffer_.substr(0, end);
        size_t length = 0;
        std::smatch found;
        static const std::regex contentLength(R"((?:^|\r\n)[Cc]ontent-[Ll]ength:\s*(\d+))");
        if (std::regex_search(head, found, contentLength)) length = std::stoul(found[1]);
        while (buffer_.size() < end + 4 + length) {
            if (!fill()) return 0;
        }
        body = buffer_.substr(end + 4, length);
        buffer_.erase(0, end + 4 + length);
        return head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    }

private:
    bool fill() {
        char chunk[8192];
        const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer_.append(chunk, static_cast<size_t>(n));
        return true;
    }

    std::string host_;
    int fd_ = -1;
    std::string buffer_;
};

// ------------------------------------------------------------ /proc
long kibField(const std::string &file, const std::string &field);
double threadCpuSecondsOf(const std::string &threadDir);

// Calls `visit` with the /proc folder of each thread of `pid` and the thread's id.
template <typename Visit>
void forEachThread(pid_t pid, Visit visit) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(taskDir.c_str());
    while (tasks != nullptr) {
        const dirent *task = readdir(tasks);
        if (task == nullptr) break;
        if (task->d_name[0] == '.') continue;
        visit(taskDir + "/" + task->d_name, std::string(task->d_name));
    }
    if (tasks != nullptr) closedir(tasks);
}

// The processes `pid` started, from each of its threads' lists.
std::vector<pid_t> allChildrenOf(pid_t pid) {
    std::vector<pid_t> found;
    forEachThread(pid, [&](const std::string &thread, const std::string &) {
        std::ifstream list(thread + "/children");
        for (pid_t child; list >> child;) found.push_back(child);
    });
    return found;
}

// Context switches of every thread of a process, voluntary and not.
long contextSwitches(pid_t pid) {
    long total = 0;
    forEachThread(pid, [&](const std::string &thread, const std::string &) {
        const std::string status = thread + "/status";
        total += std::max(0L, kibField(status, "voluntary_ctxt_switches:")) +
                 std::max(0L, kibField(status, "nonvoluntary_ctxt_switches:"));
    });
    return total;
}

// CPU seconds of each thread of a process, by thread id.
std::map<std::string, double> threadCpuSeconds(pid_t pid) {
    std::map<std::string, double> found;
    forEachThread(pid, [&](const std::string &thread, const std::string &id) { found[id] = threadCpuSecondsOf(thread); });
    return found;
}

long descriptorsOf(pid_t pid) {
    DIR *fds = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    long count = 0;
    while (fds != nullptr && readdir(fds) != nullptr) ++count;
    if (fds != nullptr) closedir(fds);
    return count - 2;  // . and ..
}

long kibField(const std::string &file, const std::string &field) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        if (line.compare(0, field.size(), field) == 0) return std::atol(line.c_str() + field.size());
    }
    return -1;
}

// CPU seconds a thread has run, in nanoseconds from the scheduler
// (schedstat's first field): the clock ticks of /proc/PID/stat are 10 ms
// each and miss what a process that runs in short bursts spends.
double threadCpuSecondsOf(const std::string &threadDir) {
    std::ifstream in(threadDir + "/schedstat");
    unsigned long long nanos = 0;
    in >> nanos;
    return static_cast<double>(nanos) / 1e9;
}

// ... of a process: the sum of its threads that are running now.
double cpuSeconds(pid_t pid) {
    double total = 0;
    forEachThread(pid, [&](const std::string &thread, const std::string &) { total += threadCpuSecondsOf(thread); });
    return total;
}

double percentile(std::vector<double> &values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// The soft limit to the hard one, and the hard one to the system's most
// where this process may raise it (10,000 devices take about 40,000 in serve
// and 20,000 here); serve inherits it.
void raiseOwnDescriptorLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    std::ifstream most("/proc/sys/fs/nr_open");
    rlim_t systemMost = 0;
    if (most >> systemMost && systemMost > limit.rlim_max) {
        const rlimit raised{systemMost, systemMost};
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0) return;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

Options parse(int argc, char **argv) {
    Options options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--devices") options.devices = std::stoul(value);
        else if (name == "--rate") options.rate = std::stod(value);
        else if (name == "--seconds") options.seconds = std::stod(value);
        else if (name == "--clients") options.clients = std::stoul(value);
        else if (name == "--idle-gap-us") options.idleGapMicros = std::stol(value);
        else if (name == "--ptzhost") options.ptzhost = value;
        else if (name == "--driver") options.driver = value;
        else if (name == "--floor") options.floor = value;
        else if (name == "--wait") options.wait = value == "1" || value == "yes" || value == "true";
        else if (name == "--devices-per-driver-process") options.devicesPerDriverProcess = std::stoul(value);
        else if (name == "--rates") {
            options.rates.clear();
            std::istringstream list(value);
            for (std::string each; std::getline(list, each, ',');) options.rates.push_back(std::stod(each));
        }
        else die("unknown option " + name);
    }
    if (argc % 2 == 0) die("options come in pairs: --devices N --rate R --seconds S --clients C");
    if (options.devices == 0 || options.clients == 0 || options.rate <= 0 || options.seconds <= 0) {
        die("devices, clients, rate and seconds must be positive");
    }
    return options;
}

// One run of `program` (serve, or the floor) at `options.rate`; prints its
// figures in full when `verbose`.
Figures runOnce(const Options &options, const std::string &program, const std::vector<uint16_t> &ports, bool verbose) {
    for (auto &ledger : ledgers) {
        const std::lock_guard<std::mutex> lock(ledger.mutex);
        ledger.waiting.clear();
    }
    parsedCommands = 0;
    unmatched = 0;
    {
        const std::lock_guard<std::mutex> lock(samplesMutex);
        gotoMicros.clear();
        moveMicros.clear();
    }
    Options chosen = options;
    chosen.ptzhost = program;
    Serve serve;
    const auto startedAt = Clock::now();
    startServe(serve, chosen, ports);

    // Every device open, its link up, before the clock starts.
    {
        HttpClient client(serve.host);
        const auto until = Clock::now() + std::chrono::seconds(180);
        std::string body;
        for (;;) {
            client.request("GET", "/api/devices", serve.token, "", body);
            const auto count = [&](const std::string &needle) {
                size_t n = 0;
                for (size_t at = body.find(needle); at != std::string::npos; at = body.find(needle, at + 1)) ++n;
                return n;
            };
            const size_t open = count("\"driver\":\"open\""), connected = count("\"link\":\"connected\"");
            if (open == options.devices && connected == options.devices) break;
            if (Clock::now() > until || count("\"driver\":\"failed\"") > 0) {
                die("not every device opened: " + std::to_string(open) + " drivers open, " + std::to_string(connected) +
                    " links up of " + std::to_string(options.devices));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
    }
    const double startSeconds = std::chrono::duration<double>(Clock::now() - startedAt).count();

    const auto drivers = allChildrenOf(serve.pid);
    const double hostCpuBefore = cpuSeconds(serve.pid);
    double driversCpuBefore = 0;
    for (pid_t pid : drivers) driversCpuBefore += cpuSeconds(pid);
    const double benchCpuBefore = cpuSeconds(getpid());
    const long hostSwitchesBefore = contextSwitches(serve.pid);
    const auto hostThreadsBefore = threadCpuSeconds(serve.pid);
    long driverSwitchesBefore = 0;
    for (pid_t pid : drivers) driverSwitchesBefore += contextSwitches(pid);

    // The clients: each its own keep-alive connection and its own devices,
    // paced to its share of the rate (open loop: a late request is sent at
    // once, never skipped).
    std::atomic<std::uint64_t> answered{0}, refused{0}, failed{0};
    std::vector<std::vector<double>> answerMicros(options.clients);
    const auto begin = Clock::now() + std::chrono::milliseconds(100);
    const auto finish = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
    std::vector<std::thread> clients;
    for (std::size_t c = 0; c < options.clients; ++c) {
        clients.emplace_back([&, c] {
            HttpClient client(serve.host);
            const double perClient = options.rate / static_cast<double>(options.clients);
            const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / perClient));
            std::vector<std::uint32_t> sequence(options.devices, 0);
            std::string body;
            auto next = begin;
            for (std::uint64_t i = 0; next < finish; ++i, next += interval) {
                std::this_thread::sleep_until(next);
                // The clients' devices interleave: client c takes c, c + C, ...
                const std::size_t device = (c + (i * options.clients)) % options.devices;
                const std::uint32_t seq = sequence[device]++;
                Sent sent{};
                std::string json;
                if (seq % 2 == 0) {  // a move whose numbers tell it apart from this device's others
                    sent.kind = CommandKind::move;
                    sent.values = {static_cast<int32_t>(seq % 90), static_cast<int32_t>((seq / 90) % 90),
                                   static_cast<int32_t>((seq / 8100) % 90)};
                    json = "{\"kind\":\"move\",\"pan\":" + std::to_string(sent.values[0]) + ",\"tilt\":" +
                           std::to_string(sent.values[1]) + ",\"zoom\":" + std::to_string(sent.values[2]) + "}";
                } else {  // presets 3 to 22 (2 is one the driver refuses)
                    sent.kind = CommandKind::gotoPreset;
                    sent.values = {static_cast<int32_t>(3 + (seq / 2) % 20), 0, 0};
                    json = "{\"kind\":\"goto\",\"preset\":" + std::to_string(sent.values[0]) + "}";
                }
                if (options.wait) json.insert(json.size() - 1, ",\"wait\":true");
                sent.at = Clock::now();
                noteSent(device, sent);
                const int status =
                    client.request("POST", "/api/devices/" + std::to_string(device + 1) + "/command", serve.token, json, body);
                const auto answeredAt = Clock::now();
                if (status == 202 || (options.wait && status == 200)) {
                    ++answered;
                    answerMicros[c].push_back(std::chrono::duration<double, std::micro>(answeredAt - sent.at).count());
                } else if (status == 0) {
                    ++failed;
                    return;
                } else {
                    ++refused;
                }
            }
        });
    }

    // Memory and threads in the middle of the run.
    std::this_thread::sleep_until(begin + (finish - begin) / 2);
    long hostPss = kibField("/proc/" + std::to_string(serve.pid) + "/smaps_rollup", "Pss:");
    long driversPss = 0, driverThreads = 0;
    for (pid_t pid : drivers) {
        driversPss += std::max(0L, kibField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Pss:"));
        driverThreads += std::max(0L, kibField("/proc/" + std::to_string(pid) + "/status", "Threads:"));
    }
    const long hostThreads = kibField("/proc/" + std::to_string(serve.pid) + "/status", "Threads:");
    const long hostDescriptors = descriptorsOf(serve.pid);

    for (auto &client : clients) client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - begin).count();
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last commands reach their devices
    const double hostCpu = cpuSeconds(serve.pid) - hostCpuBefore;
    double driversCpu = -driversCpuBefore;
    for (pid_t pid : drivers) driversCpu += cpuSeconds(pid);
    const double benchCpu = cpuSeconds(getpid()) - benchCpuBefore;
    const long hostSwitches = contextSwitches(serve.pid) - hostSwitchesBefore;
    double busiestThread = 0, busiestName = 0;
    std::string busiest;
    for (const auto &[id, seconds] : threadCpuSeconds(serve.pid)) {
        const auto before = hostThreadsBefore.find(id);
        const double used = seconds - (before == hostThreadsBefore.end() ? 0 : before->second);
        if (used > busiestThread) busiestThread = used, busiest = id;
    }
    (void)busiestName;
    long driverSwitches = -driverSwitchesBefore;
    for (pid_t pid : drivers) driverSwitches += contextSwitches(pid);
    const std::uint64_t parsed = parsedCommands.load();

    const double sigtermSeconds = endServe(serve);
    std::vector<double> answers;
    for (auto &each : answerMicros) answers.insert(answers.end(), each.begin(), each.end());
    std::vector<double> gotos, moves, all;
    {
        const std::lock_guard<std::mutex> lock(samplesMutex);
        gotos = gotoMicros;
        moves = moveMicros;
    }
    all = gotos;
    all.insert(all.end(), moves.begin(), moves.end());
    const std::uint64_t sent = answered + refused + failed;
    const double perCommand = 1e6 / std::max<double>(1, static_cast<double>(parsed));
    Figures figures;
    figures.sentRate = static_cast<double>(sent) / elapsed;
    figures.parsedRate = static_cast<double>(parsed) / elapsed;
    figures.p50 = percentile(all, 0.5) / 1000;
    figures.p99 = percentile(all, 0.99) / 1000;
    figures.hostMicros = hostCpu * perCommand;
    figures.driverMicros = driversCpu * perCommand;
    figures.sigtermSeconds = sigtermSeconds;
    figures.startSeconds = startSeconds;
    figures.megabytesPerDevice = static_cast<double>(hostPss + driversPss) / 1024 / static_cast<double>(options.devices);
    if (!verbose) return figures;

    std::printf("devices %zu, clients %zu, asked %.0f commands/s for %.1f s (all open after %.1f s)\n",
                options.devices, options.clients, options.rate, options.seconds, startSeconds);
    std::printf("sent     %10.0f commands/s (%" PRIu64 "; %" PRIu64 " refused, %" PRIu64 " connections failed)\n",
                static_cast<double>(sent) / elapsed, sent, refused.load(), failed.load());
    std::printf("answered %10.0f /s %s, request to answer p50 %.3f ms, p99 %.3f ms\n",
                static_cast<double>(answered) / elapsed, options.wait ? "200 (its outcome waited for)" : "202", percentile(answers, 0.5) / 1000, percentile(answers, 0.99) / 1000);
    std::printf("parsed   %10.0f commands/s at the devices (%" PRIu64 "; %zu paired with their request, %" PRIu64
                " not; the rest replaced by a newer move or lost)\n",
                static_cast<double>(parsed) / elapsed, parsed, all.size(), unmatched.load());
    std::printf("request to parsed: all p50 %.3f ms p99 %.3f ms; presets p50 %.3f p99 %.3f; moves p50 %.3f p99 %.3f"
                " (a move ends after the device's %.1f ms quiet gap)\n",
                percentile(all, 0.5) / 1000, percentile(all, 0.99) / 1000, percentile(gotos, 0.5) / 1000,
                percentile(gotos, 0.99) / 1000, percentile(moves, 0.5) / 1000, percentile(moves, 0.99) / 1000,
                static_cast<double>(options.idleGapMicros) / 1000);
    std::printf("memory (proportional): ptzhost %.1f MB, driver processes %.1f MB (%zu); %.3f MB per device\n",
                static_cast<double>(hostPss) / 1024, static_cast<double>(driversPss) / 1024, drivers.size(),
                static_cast<double>(hostPss + driversPss) / 1024 / static_cast<double>(options.devices));
    std::printf("threads: ptzhost %ld, driver processes %ld in all; ptzhost descriptors %ld\n", hostThreads,
                driverThreads, hostDescriptors);
    std::printf("CPU over the run: ptzhost %.2f cores, driver processes %.2f cores, this bench %.2f cores\n",
                hostCpu / elapsed, driversCpu / elapsed, benchCpu / elapsed);
    std::printf("busiest ptzhost thread (%s%s): %.2f cores; the other %ld threads: %.2f cores\n", busiest.c_str(),
                busiest == std::to_string(serve.pid) ? ", the main one" : "", busiestThread / elapsed, hostThreads - 1,
                (hostCpu - busiestThread) / elapsed);
    std::printf("per command: ptzhost %.0f us CPU and %.1f context switches, its driver process %.0f us CPU and %.1f"
                " context switches\n",
                hostCpu * perCommand, static_cast<double>(hostSwitches) * perCommand / 1e6, driversCpu * perCommand,
                static_cast<double>(driverSwitches) * perCommand / 1e6);
    std::printf("SIGTERM to exit: %.3f s\n", sigtermSeconds);
    return figures;
}

// The highest of the rates that was delivered (95% of it parsed at the
// devices) with p99 under `bound` ms, or 0.
double highestUnder(const std::vector<std::pair<double, Figures>> &runs, double bound) {
    double best = 0;
    for (const auto &[rate, figures] : runs) {
        if (figures.p99 < bound && figures.parsedRate >= 0.95 * rate) best = std::max(best, rate);
    }
    return best;
}

}  // namespace

int main(int argc, char **argv) {
    const Options options = parse(argc, argv);
    raiseOwnDescriptorLimit();
    ledgers = std::vector<DeviceLedger>(options.devices);
    DeviceFarm farm(options.devices, std::chrono::microseconds(options.idleGapMicros));
    if (options.floor == "none") {
        runOnce(options, options.ptzhost, farm.ports(), true);
        return 0;
    }
    // serve and the floor in turn at each rate, on the same devices.
    std::vector<std::pair<double, Figures>> serveRuns, floorRuns;
    std::printf("%zu devices, %.1f s a run; serve and the floor server in turn at each rate\n", options.devices,
                options.seconds);
    std::printf("%8s  %-6s %10s %10s %8s %8s %10s %10s %10s %8s %8s\n", "asked/s", "", "sent/s", "parsed/s", "p50 ms",
                "p99 ms", "host us", "driver us", "all us", "start s", "TERM s");
    for (double rate : options.rates) {
        Options at = options;
        at.rate = rate;
        for (const bool floor : {false, true}) {
            const Figures f = runOnce(at, floor ? options.floor : options.ptzhost, farm.ports(), false);
            (floor ? floorRuns : serveRuns).push_back({rate, f});
            std::printf("%8.0f  %-6s %10.0f %10.0f %8.3f %8.3f %10.0f %10.0f %10.0f %8.2f %8.3f\n", rate,
                        floor ? "floor" : "serve", f.sentRate, f.parsedRate, f.p50, f.p99, f.hostMicros, f.driverMicros,
                        f.hostMicros + f.driverMicros, f.startSeconds, f.sigtermSeconds);
            std::fflush(stdout);
        }
    }
    const Figures &serveLast = serveRuns.back().second, &floorLast = floorRuns.back().second;
    const double serveCpu = serveLast.hostMicros + serveLast.driverMicros;
    const double floorCpu = floorLast.hostMicros + floorLast.driverMicros;
    std::printf("CPU per command at %.0f/s: serve %.0f us, floor %.0f us (%.2fx the floor's)\n", serveRuns.back().first,
                serveCpu, floorCpu, serveCpu / std::max(1.0, floorCpu));
    const double serveBest = highestUnder(serveRuns, 5), floorBest = highestUnder(floorRuns, 5);
    std::printf("highest rate with p99 under 5 ms: serve %.0f/s, floor %.0f/s (%.2fx the floor's)\n", serveBest,
                floorBest, serveBest / std::max(1.0, floorBest));
    std::printf("p99 at %.0f/s: serve %.3f ms, floor %.3f ms\n", serveRuns.back().first, serveLast.p99, floorLast.p99);
    std::printf("SIGTERM to exit: serve %.3f s, floor %.3f s\n", serveLast.sigtermSeconds, floorLast.sigtermSeconds);
    return 0;
}
