// ptzdevice run as a child process: its stdout read line by line with a
// deadline, its stderr kept, and the child always ended with the test.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ptzdevice_test {

using namespace std::chrono_literals;

class DeviceProcess {
public:
    explicit DeviceProcess(const std::vector<std::string> &arguments);
    ~DeviceProcess();
    DeviceProcess(const DeviceProcess &) = delete;
    DeviceProcess &operator=(const DeviceProcess &) = delete;

    // The next line of stdout, without its break; nullopt if none came in time.
    std::optional<std::string> readLine(std::chrono::milliseconds within = 3000ms);
    // The next line that contains `text`, skipping others.
    std::optional<std::string> readLineWith(const std::string &text, std::chrono::milliseconds within = 3000ms);

    // Exit status once the child has ended by itself (-1 if it had not within
    // the time, -2 if a signal ended it).
    int waitForExit(std::chrono::milliseconds within = 3000ms);
    // SIGTERM, then the exit status as waitForExit gives it.
    int terminate();
    std::string standardError();

private:
    bool fill(std::chrono::steady_clock::time_point until);

    int pid_ = -1;
    int out_ = -1;
    int err_ = -1;
    std::string buffered_;
    std::optional<int> status_;
};

// A TCP connection to 127.0.0.1:port; -1 if it could not connect.
int connectLoopback(unsigned short port);
void writeAll(int fd, const std::string &bytes);
// Exactly `count` bytes from fd, or fewer if they did not come in time.
std::string readBytes(int fd, size_t count, std::chrono::milliseconds within = 3000ms);

}  // namespace ptzdevice_test
