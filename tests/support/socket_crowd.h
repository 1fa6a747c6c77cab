// A hostile local user for availability tests: many sockets to a server on
// 127.0.0.1, some idle, some trickling a request header a byte at a time,
// each reopened as the server closes it, on a thread of its own until the
// crowd is destroyed (or its time or reopen budget runs out).
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace pddll::testing {

// Raises the soft descriptor limit towards `wanted`; the limit now.
inline size_t raiseDescriptorLimit(size_t wanted) {
    rlimit limit{};
    getrlimit(RLIMIT_NOFILE, &limit);
    if (limit.rlim_cur < wanted) {
        limit.rlim_cur = limit.rlim_max == RLIM_INFINITY ? wanted : std::min<rlim_t>(wanted, limit.rlim_max);
        setrlimit(RLIMIT_NOFILE, &limit);
        getrlimit(RLIMIT_NOFILE, &limit);
    }
    return size_t(limit.rlim_cur);
}

class SocketCrowd {
public:
    static constexpr auto kLifetime = std::chrono::seconds(30);  // the thread ends by then whatever happens
    static constexpr size_t kMaxReopens = 50000;

    SocketCrowd(uint16_t port, size_t idle, size_t trickling, std::string trickleStart = "POST / HTTP/1.1\r\nHost: x\r\n")
        : port_(port), trickleStart_(std::move(trickleStart)) {
        for (size_t i = 0; i < idle + trickling; ++i) {
            members_.push_back({-1, i >= idle, 0});
            open(members_.back());
        }
        thread_ = std::thread([this] { keepOpen(); });
    }
    ~SocketCrowd() {
        stopping_ = true;
        thread_.join();
        for (const Member &member : members_) {
            if (member.fd >= 0) ::close(member.fd);
        }
    }
    SocketCrowd(const SocketCrowd &) = delete;
    SocketCrowd &operator=(const SocketCrowd &) = delete;

    size_t reopened() const { return reopened_; }
    size_t open() const { return open_; }

private:
    struct Member {
        int fd;
        bool trickles;
        size_t sent;  // bytes of the trickled header
    };

    void open(Member &member) {
        member.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        member.sent = 0;
        if (member.fd < 0) return;
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port_);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(member.fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0) {
            ::close(member.fd);
            member.fd = -1;
            return;
        }
        ::fcntl(member.fd, F_SETFL, ::fcntl(member.fd, F_GETFL) | O_NONBLOCK);
        if (member.trickles) sendSome(member, trickleStart_);
        ++open_;
    }

    void sendSome(Member &member, const std::string &bytes) {
        const ssize_t sent = ::send(member.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent > 0) member.sent += size_t(sent);
    }

    // Whether the server closed it (or answered it, which ends it too).
    static bool ended(int fd) {
        char scratch[4096];
        const ssize_t got = ::recv(fd, scratch, sizeof scratch, 0);
        return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
    }

    void keepOpen() {
        const auto deadline = std::chrono::steady_clock::now() + kLifetime;
        auto nextTrickle = std::chrono::steady_clock::now();
        while (!stopping_ && std::chrono::steady_clock::now() < deadline) {
            const bool trickleNow = std::chrono::steady_clock::now() >= nextTrickle;
            if (trickleNow) nextTrickle += std::chrono::milliseconds(100);
            for (Member &member : members_) {
                if (stopping_) break;
                if (member.fd >= 0 && !ended(member.fd)) {
                    // One byte more of header lines, never the blank line that ends a header.
                    if (member.trickles && trickleNow && member.sent < 4000) {
                        static const std::string line = "X-Trickle: 1\r\n";
                        sendSome(member, std::string(1, line[(member.sent - trickleStart_.size()) % line.size()]));
                    }
                    continue;
                }
                if (member.fd >= 0) {
                    ::close(member.fd);
                    member.fd = -1;
                    --open_;
                }
                if (reopened_ < kMaxReopens) {
                    open(member);
                    if (member.fd >= 0) ++reopened_;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const uint16_t port_;
    const std::string trickleStart_;
    std::vector<Member> members_;
    std::atomic<bool> stopping_{false};
    std::atomic<size_t> reopened_{0};
    std::atomic<size_t> open_{0};
    std::thread thread_;
};

}  // namespace pddll::testing
