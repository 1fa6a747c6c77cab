// The devices' epoll thread, serve's start and end, the HTTP client and the
// /proc readers that serve_bench and onvif_load share.
#include "serve_harness.h"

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
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>

extern char **environ;

namespace pddll::bench {

using pddll::device::Command;

namespace {

std::string programName = "bench";
std::atomic<pid_t> runningServer{-1};  // ended when the benchmark gives up, so that it does not outlive it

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

double threadCpuSecondsOf(const std::string &threadDir) {
    std::ifstream in(threadDir + "/schedstat");
    unsigned long long nanos = 0;
    in >> nanos;
    return static_cast<double>(nanos) / 1e9;
}

// The value of a header field in `head` (the status line and fields), by
// its name in any case.
std::optional<std::string> headerField(const std::string &head, const std::string &name) {
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        const size_t start = at + 2;
        if (head.size() < start + name.size() + 1 || head[start + name.size()] != ':') continue;
        bool same = true;
        for (size_t i = 0; i < name.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(head[start + i])) == std::tolower(static_cast<unsigned char>(name[i]));
        }
        if (!same) continue;
        const size_t end = std::min(head.find("\r\n", start), head.size());
        std::string value = head.substr(start + name.size() + 1, end - start - name.size() - 1);
        value.erase(0, value.find_first_not_of(" \t"));
        value.erase(value.find_last_not_of(" \t") + 1);
        return value;
    }
    return std::nullopt;
}

}  // namespace

void setProgramName(std::string name) { programName = std::move(name); }

void die(const std::string &what) {
    std::cerr << programName << ": " << what << '\n';
    if (const pid_t server = runningServer.load(); server > 0) kill(server, SIGTERM);
    std::exit(1);
}

// ------------------------------------------------------------ the devices
struct DeviceFarm::LinkState {
    int fd = -1;
    pddll::device::StreamReader reader;
    explicit LinkState(Clock::duration gap) : reader(gap) {}
};

DeviceFarm::DeviceFarm(std::size_t count, Clock::duration idleGap, DeviceListener &listener)
    : idleGap_(idleGap), listener_(listener) {
    // A listener and a link a device: where this process's limit holds
    // fewer (10,000 devices in 20,000 descriptors), each listener closes
    // once its link is taken, and a link that drops cannot come back.
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    closeListenersOnAccept_ = limit.rlim_cur != RLIM_INFINITY && 2 * count + 256 > limit.rlim_cur;
    if (closeListenersOnAccept_) {
        std::fprintf(stderr, "%zu devices take more descriptors than this process may open (%llu): each device's "
                             "listener closes once its link is taken (a link cannot come back)\n",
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
        watch(fd, i, true);
    }
    links_.resize(count);
    thread_ = std::thread([this] { run(); });
}

DeviceFarm::~DeviceFarm() {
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

void DeviceFarm::watch(int fd, std::size_t device, bool listener) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = (device << 1) | (listener ? 1 : 0);
    epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event);
}

void DeviceFarm::take(std::size_t device, const std::vector<pddll::device::StreamItem> &items, Clock::time_point at) {
    for (const auto &item : items) {
        if (const auto *command = std::get_if<Command>(&item)) listener_.parsed(device, *command, at);
    }
}

void DeviceFarm::run() {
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
                watch(fd, device, false);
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
        listener_.roundDone();
    }
    listener_.roundDone();
}

// ------------------------------------------------------------ ptzhost serve
void startServe(Serve &serve, const std::vector<std::string> &arguments, const std::vector<std::regex> &alsoWanted) {
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0) die("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out[1], 2);
    std::vector<std::string> copies = arguments;
    std::vector<char *> argv;
    for (auto &argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    if (posix_spawn(&serve.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot start " + arguments[0]);
    runningServer = serve.pid;
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    serve.output = out[0];

    std::string &seen = serve.printed;
    const std::regex url(R"(http://(127\.0\.0\.1:\d+)/\?token=([0-9a-f]+))");
    const auto until = Clock::now() + std::chrono::seconds(120);
    std::smatch found;
    const auto allSeen = [&] {
        if (!std::regex_search(seen, found, url)) return false;
        return std::all_of(alsoWanted.begin(), alsoWanted.end(), [&](const std::regex &wanted) { return std::regex_search(seen, wanted); });
    };
    char buffer[4096];
    while (Clock::now() < until && !allSeen()) {
        const ssize_t n = read(serve.output, buffer, sizeof buffer);
        if (n <= 0) die("ptzhost serve ended before it served:\n" + seen);
        seen.append(buffer, static_cast<size_t>(n));
    }
    if (!allSeen()) die("ptzhost serve did not print its address");
    std::regex_search(seen, found, url);
    serve.host = found[1];
    serve.token = found[2];
    std::cerr << seen;
    serve.drain = std::thread([fd = serve.output] {  // what serve says later: shown, never left to fill the pipe
        char rest[4096];
        for (ssize_t n; (n = read(fd, rest, sizeof rest)) > 0;) std::cerr.write(rest, n);
    });
}

void waitUntilAllOpen(const Serve &serve, std::size_t devices) {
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
        if (open == devices && connected == devices) return;
        if (Clock::now() > until || count("\"driver\":\"failed\"") > 0) {
            die("not every device opened: " + std::to_string(open) + " drivers open, " + std::to_string(connected) +
                " links up of " + std::to_string(devices));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
}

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
HttpClient::HttpClient(const std::string &host, const std::string &fromAddress, bool mayFail) : host_(host) {
    const auto colon = host.find(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(host.substr(colon + 1))));
    inet_pton(AF_INET, host.substr(0, colon).c_str(), &address.sin_addr);
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    bool done = fd_ >= 0;
    if (done && !fromAddress.empty()) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        done = inet_pton(AF_INET, fromAddress.c_str(), &local.sin_addr) == 1 &&
               bind(fd_, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0;
    }
    done = done && connect(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0;
    if (!done) {
        const std::string why = std::strerror(errno);
        if (fd_ >= 0) close(fd_);
        fd_ = -1;
        if (mayFail) return;
        die("cannot connect to " + host + (fromAddress.empty() ? "" : " from " + fromAddress) + ": " + why);
    }
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval limit{10, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
}

HttpClient::~HttpClient() {
    if (fd_ >= 0) close(fd_);
}

HttpClient::Answer HttpClient::exchange(const std::string &method, const std::string &path, const std::string &headers,
                                        const std::string &body) {
    Answer answer;
    if (fd_ < 0) return answer;
    std::string text = method + " " + path + " HTTP/1.1\r\nHost: " + host_ + "\r\n" + headers;
    if (!body.empty() || method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    text += "\r\n" + body;
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n <= 0) return answer;
        done += static_cast<size_t>(n);
    }
    size_t end;
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
        if (!fill()) return answer;
    }
    const std::string head = buffer_.substr(0, end);
    const std::optional<std::string> length = headerField(head, "Content-Length");
    const size_t bodyLength = length ? std::strtoul(length->c_str(), nullptr, 10) : 0;
    while (buffer_.size() < end + 4 + bodyLength) {
        if (!fill()) return answer;
    }
    answer.body = buffer_.substr(end + 4, bodyLength);
    buffer_.erase(0, end + 4 + bodyLength);
    const std::optional<std::string> connection = headerField(head, "Connection");
    answer.closes = connection && (*connection == "close" || *connection == "Close");
    answer.status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    return answer;
}

int HttpClient::request(const std::string &method, const std::string &path, const std::string &token,
                        const std::string &json, std::string &body) {
    std::string headers = "Authorization: Bearer " + token + "\r\n";
    if (!json.empty()) headers += "Content-Type: application/json\r\n";
    Answer answer = exchange(method, path, headers, json);
    body = std::move(answer.body);
    return answer.status;
}

bool HttpClient::fill() {
    char chunk[8192];
    const ssize_t n = recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
    return true;
}

// ------------------------------------------------------------ /proc
std::vector<pid_t> allChildrenOf(pid_t pid) {
    std::vector<pid_t> found;
    forEachThread(pid, [&](const std::string &thread, const std::string &) {
        std::ifstream list(thread + "/children");
        for (pid_t child; list >> child;) found.push_back(child);
    });
    return found;
}

long contextSwitches(pid_t pid) {
    long total = 0;
    forEachThread(pid, [&](const std::string &thread, const std::string &) {
        const std::string status = thread + "/status";
        total += std::max(0L, kibField(status, "voluntary_ctxt_switches:")) +
                 std::max(0L, kibField(status, "nonvoluntary_ctxt_switches:"));
    });
    return total;
}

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

// (10,000 devices take about 40,000 descriptors in serve and 20,000 here.)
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

}  // namespace pddll::bench
