#include "device_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace ptzdevice_test {

namespace {

int remainingMs(std::chrono::steady_clock::time_point until) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

}  // namespace

DeviceProcess::DeviceProcess(const std::vector<std::string> &arguments) {
    int outPipe[2], errPipe[2];
    if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
        dup2(outPipe[1], STDOUT_FILENO);
        dup2(errPipe[1], STDERR_FILENO);
        close(outPipe[0]);
        close(errPipe[0]);
        std::vector<char *> argv;
        std::string program = PTZDEVICE;
        argv.push_back(program.data());
        std::vector<std::string> copies = arguments;
        for (std::string &argument : copies) argv.push_back(argument.data());
        argv.push_back(nullptr);
        execv(program.c_str(), argv.data());
        _exit(127);
    }
    close(outPipe[1]);
    close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
}

DeviceProcess::~DeviceProcess() {
    if (pid_ > 0 && !status_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
}

bool DeviceProcess::fill(std::chrono::steady_clock::time_point until) {
    pollfd watch{out_, POLLIN, 0};
    if (poll(&watch, 1, remainingMs(until)) <= 0) return false;
    char chunk[4096];
    const ssize_t n = read(out_, chunk, sizeof chunk);
    if (n <= 0) return false;
    buffered_.append(chunk, static_cast<size_t>(n));
    return true;
}

std::optional<std::string> DeviceProcess::readLine(std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
        const size_t end = buffered_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffered_.substr(0, end);
            buffered_.erase(0, end + 1);
            return line;
        }
        if (!fill(until)) return std::nullopt;
    }
}

std::optional<std::string> DeviceProcess::readLineWith(const std::string &text, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    for (int lines = 0; lines < 10000; ++lines) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        auto line = readLine(left.count() > 0 ? left : 0ms);
        if (!line || line->find(text) != std::string::npos) return line;
    }
    return std::nullopt;
}

int DeviceProcess::waitForExit(std::chrono::milliseconds within) {
    if (pid_ <= 0) return -1;
    const auto until = std::chrono::steady_clock::now() + within;
    while (!status_) {
        int status = 0;
        const pid_t done = waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -2;
            break;
        }
        if (std::chrono::steady_clock::now() >= until) return -1;
        std::this_thread::sleep_for(10ms);
    }
    return *status_;
}

int DeviceProcess::terminate() {
    if (pid_ > 0 && !status_) kill(pid_, SIGTERM);
    return waitForExit();
}

std::string DeviceProcess::standardError() {
    std::string text;
    char chunk[4096];
    pollfd watch{err_, POLLIN, 0};
    while (poll(&watch, 1, 1000) > 0) {
        const ssize_t n = read(err_, chunk, sizeof chunk);
        if (n <= 0) break;
        text.append(chunk, static_cast<size_t>(n));
    }
    return text;
}

int connectLoopback(unsigned short port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void writeAll(int fd, const std::string &bytes) {
    for (size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
    }
}

std::string readBytes(int fd, size_t count, std::chrono::milliseconds within) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string bytes;
    char chunk[256];
    while (bytes.size() < count) {
        pollfd watch{fd, POLLIN, 0};
        if (poll(&watch, 1, remainingMs(until)) <= 0) break;
        const ssize_t n = read(fd, chunk, std::min(sizeof chunk, count - bytes.size()));
        if (n <= 0) break;
        bytes.append(chunk, static_cast<size_t>(n));
    }
    return bytes;
}

}  // namespace ptzdevice_test
