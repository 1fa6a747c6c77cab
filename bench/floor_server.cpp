// The floor serve_bench measures ptzhost serve against: the least a host
// that keeps each driver in a process of its own can do per command. One
// epoll thread; one forked child per device that loads our driver; per
// command one HTTP parse, one answer, one pipe round trip to the child
// (which calls the driver and sends back the bytes it gave sendData) and one
// write to the device's socket. The round trips do not block the thread:
// each child's replies are watched by the same epoll, so children work at
// once (one command at a time each, the next one of a device waiting for the
// reply to the last, in order). It takes serve's command line and speaks
// just enough of its API for the benchmark. Not a host for users.
// With --answered-send-data it keeps serve's contract for sendData: the
// child sends each callback's bytes as it comes and waits, and the parent
// answers it once the bytes were written to the device's socket (0, or -1
// when they were not), so the driver learns what happened to them: a second
// round trip a command, the least a host can do that answers sendData truly
// and holds the device's socket itself.
//   floor_server serve DRIVER --listen 127.0.0.1:0 [--answered-send-data] --device tcp:HOST:PORT...
#include "pddll.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string &what) {
    std::fprintf(stderr, "floor_server: %s\n", what.c_str());
    std::exit(1);
}

bool writeAll(int fd, const char *bytes, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

bool readAll(int fd, char *bytes, size_t size) {
    for (size_t done = 0; done < size;) {
        const ssize_t n = read(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

struct Request {
    int32_t move, a, b, c;  // move: pan tilt zoom; otherwise goto preset a
};

// What the child sends the parent: a header and `size` bytes after it.
struct ReplyHeader {
    enum Kind : uint32_t { callEnded, sendDataCalled } kind;
    uint32_t size;
};

// The child's.
bool answeredSendData = false;  // each sendData waits for the parent's answer
int childRequests = -1, childReplies = -1;
std::string sent;  // a header, then what the driver gave sendData during a call

int32_t PDDLL_CALLBACK sendData(void *, const char *bytes, int32_t count) {
    if (!answeredSendData) {
        if (bytes != nullptr && count > 0) sent.append(bytes, static_cast<size_t>(count));
        return 0;
    }
    // One write for the header and the bytes: the parent wakes once.
    const ReplyHeader header{ReplyHeader::sendDataCalled, count > 0 && bytes != nullptr ? static_cast<uint32_t>(count) : 0};
    std::string callback(reinterpret_cast<const char *>(&header), sizeof header);
    callback.append(bytes == nullptr ? "" : bytes, header.size);
    int32_t answer = -1;
    if (!writeAll(childReplies, callback.data(), callback.size()) ||
        !readAll(childRequests, reinterpret_cast<char *>(&answer), sizeof answer)) {
        _exit(0);
    }
    return answer;
}

int32_t PDDLL_CALLBACK setParameter(void *, const char *, const char *) { return 0; }

// The child: the driver loaded, one instance, calls as they come.
[[noreturn]] void child(const char *driverPath, int requests, int replies) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    childRequests = requests;
    childReplies = replies;
    void *library = dlopen(driverPath, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) _exit(2);
    const auto init = reinterpret_cast<pddll_initFn>(dlsym(library, "pddll_init"));
    const auto move = reinterpret_cast<pddll_movePtzFn>(dlsym(library, "pddll_movePtz"));
    const auto execute = reinterpret_cast<pddll_executeFn>(dlsym(library, "pddll_execute"));
    if (init == nullptr || move == nullptr || execute == nullptr) _exit(2);
    pddll_instance *instance = init(nullptr, 0, 0, sendData, setParameter);
    for (Request request{}; readAll(requests, reinterpret_cast<char *>(&request), sizeof request);) {
        sent.assign(sizeof(ReplyHeader), '\0');  // filled in after the call
        if (request.move != 0) {
            move(instance, request.a, request.b, request.c);
        } else {
            execute(instance, pddll_cmdGotoPreset, request.a);
        }
        // The header and the bytes in one write: the parent wakes once and
        // reads both at once.
        const ReplyHeader header{ReplyHeader::callEnded, static_cast<uint32_t>(sent.size() - sizeof(ReplyHeader))};
        std::memcpy(sent.data(), &header, sizeof header);
        if (!writeAll(replies, sent.data(), sent.size())) _exit(0);
    }
    _exit(0);
}

// What epoll reports on: the listener (nothing but the kind), a client's
// connection or a child's replies.
struct Watched {
    enum Kind { listener, connection, device } kind;
};

struct Device : Watched {
    Device() : Watched{device} {}
    pid_t pid = -1;
    int requests = -1, replies = -1, link = -1;
    bool calling = false;          // a request is with the child
    std::deque<Request> waiting;   // this device's next ones, in order
    std::string reply;             // what the child sent of its reply so far
};

struct Connection : Watched {
    explicit Connection(int theFd) : Watched{connection}, fd(theFd) {}
    int fd;
    std::string in;
};

// The request to its child now, or after the one it is on.
void call(Device &device, const Request &request) {
    if (device.calling) {
        device.waiting.push_back(request);
        return;
    }
    device.calling = writeAll(device.requests, reinterpret_cast<const char *>(&request), sizeof request);
}

// The child's replies: each one's bytes to the device's socket; a sendData
// answered with whether they were written, a call's end followed by the
// device's next request.
void takeReplies(Device &device) {
    char buffer[4096];
    const ssize_t got = read(device.replies, buffer, sizeof buffer);
    if (got <= 0) return;
    device.reply.append(buffer, static_cast<size_t>(got));
    for (;;) {
        ReplyHeader header{};
        if (device.reply.size() < sizeof header) return;
        std::memcpy(&header, device.reply.data(), sizeof header);
        if (device.reply.size() < sizeof header + header.size) return;
        const bool written = writeAll(device.link, device.reply.data() + sizeof header, header.size);
        device.reply.erase(0, sizeof header + header.size);
        if (header.kind == ReplyHeader::sendDataCalled) {
            const int32_t answer = written ? 0 : -1;
            writeAll(device.requests, reinterpret_cast<const char *>(&answer), sizeof answer);
            continue;
        }
        device.calling = false;
        if (!device.waiting.empty()) {
            const Request next = device.waiting.front();
            device.waiting.pop_front();
            call(device, next);
        }
    }
}

int connectTo(const std::string &hostPort) {
    const size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
    if (inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr) != 1) die("not an IPv4 address: " + hostPort);
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) die("cannot connect to " + hostPort);
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The number after `"name":` in a JSON body.
int32_t field(const std::string &body, const char *name) {
    const std::string key = std::string("\"") + name + "\":";
    const size_t at = body.find(key);
    return at == std::string::npos ? 0 : static_cast<int32_t>(std::strtol(body.c_str() + at + key.size(), nullptr, 10));
}

const std::string kToken = "f100f100f100f100";

std::string answer(int status, const std::string &body) {
    return "HTTP/1.1 " + std::to_string(status) + (status == 202 ? " Accepted" : status == 200 ? " OK" : " Not Found") +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// One whole request, answered; false when `in` does not hold one yet.
bool serveOne(Connection &connection, std::vector<Device> &devices, const std::string &devicesJson) {
    const size_t end = connection.in.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    const size_t lengthAt = connection.in.find("Content-Length: ");
    if (lengthAt != std::string::npos && lengthAt < end) length = std::strtoul(connection.in.c_str() + lengthAt + 16, nullptr, 10);
    if (connection.in.size() < end + 4 + length) return false;
    const std::string line = connection.in.substr(0, connection.in.find("\r\n"));
    const std::string body = connection.in.substr(end + 4, length);
    connection.in.erase(0, end + 4 + length);
    std::string reply;
    const std::string prefix = "POST /api/devices/";
    if (line.compare(0, prefix.size(), prefix) == 0) {
        const size_t index = std::strtoul(line.c_str() + prefix.size(), nullptr, 10);
        if (index == 0 || index > devices.size()) {
            reply = answer(404, "{}");
        } else {
            Device &device = devices[index - 1];
            // Accepted, as serve answers, then carried to the device.
            static const std::string accepted = answer(202, "{}");
            send(connection.fd, accepted.data(), accepted.size(), MSG_NOSIGNAL);
            Request request{};
            if (body.find("\"kind\":\"move\"") != std::string::npos) {
                request = {1, field(body, "pan"), field(body, "tilt"), field(body, "zoom")};
            } else {
                request = {0, field(body, "preset"), 0, 0};
            }
            call(device, request);
            return true;
        }
    } else if (line.rfind("GET /api/devices", 0) == 0) {
        reply = answer(200, devicesJson);
    } else {
        reply = answer(404, "{}");
    }
    send(connection.fd, reply.data(), reply.size(), MSG_NOSIGNAL);
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 3) die("usage: floor_server serve DRIVER --listen 127.0.0.1:0 --device tcp:HOST:PORT...");
    signal(SIGPIPE, SIG_IGN);
    const char *driver = argv[2];
    std::vector<std::string> links;
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--answered-send-data") == 0) {
            answeredSendData = true;
        } else if (i + 1 < argc) {
            if (std::strcmp(argv[i], "--device") == 0 && std::strncmp(argv[i + 1], "tcp:", 4) == 0) links.push_back(argv[i + 1] + 4);
            ++i;
        }
    }
    std::vector<Device> devices(links.size());
    for (size_t i = 0; i < links.size(); ++i) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe");
        const pid_t pid = fork();
        if (pid == 0) child(driver, in[0], out[1]);
        close(in[0]);
        close(out[1]);
        devices[i].pid = pid;
        devices[i].requests = in[1];
        devices[i].replies = out[0];
        devices[i].link = connectTo(links[i]);
    }
    std::string devicesJson = "[";
    for (size_t i = 0; i < devices.size(); ++i) {
        devicesJson += (i ? "," : "") + std::string("{\"id\":\"") + std::to_string(i + 1) +
                       "\",\"driver\":\"open\",\"link\":\"connected\"}";
    }
    devicesJson += "]";

    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 128) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
        die("cannot listen");
    }
    std::printf("http://127.0.0.1:%d/?token=%s\n", ntohs(address.sin_port), kToken.c_str());
    std::fflush(stdout);

    // SIGTERM is taken by signalfd-free means: the loop looks at a flag.
    static volatile sig_atomic_t ending = 0;
    signal(SIGTERM, [](int) { ending = 1; });
    const int epoll = epoll_create1(EPOLL_CLOEXEC);
    static Watched listening{Watched::listener};
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.ptr = &listening;
    epoll_ctl(epoll, EPOLL_CTL_ADD, listener, &event);
    for (Device &device : devices) {
        epoll_event replies{};
        replies.events = EPOLLIN;
        replies.data.ptr = &device;
        epoll_ctl(epoll, EPOLL_CTL_ADD, device.replies, &replies);
    }
    std::vector<epoll_event> ready(64);
    char buffer[16384];
    while (!ending) {
        const int n = epoll_wait(epoll, ready.data(), static_cast<int>(ready.size()), 100);
        for (int i = 0; i < n; ++i) {
            auto *watched = static_cast<Watched *>(ready[i].data.ptr);
            if (watched->kind == Watched::device) {
                takeReplies(*static_cast<Device *>(watched));
                continue;
            }
            if (watched->kind == Watched::listener) {
                for (int fd; (fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
                    const int one = 1;
                    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                    epoll_event added{};
                    added.events = EPOLLIN;
                    added.data.ptr = static_cast<Watched *>(new Connection(fd));
                    epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &added);
                }
                continue;
            }
            auto *connection = static_cast<Connection *>(watched);
            const ssize_t got = recv(connection->fd, buffer, sizeof buffer, MSG_DONTWAIT);
            if (got <= 0) {
                if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                epoll_ctl(epoll, EPOLL_CTL_DEL, connection->fd, nullptr);
                close(connection->fd);
                delete connection;
                continue;
            }
            connection->in.append(buffer, static_cast<size_t>(got));
            while (serveOne(*connection, devices, devicesJson)) {
            }
        }
    }
    for (Device &device : devices) kill(device.pid, SIGKILL);
    for (Device &device : devices) waitpid(device.pid, nullptr, 0);
    return 0;
}
