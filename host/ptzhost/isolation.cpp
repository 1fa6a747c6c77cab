#include "isolation.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace ptzhost {

namespace {

// The outcome travels as one status letter and the reason.
std::string encode(const Outcome &outcome) {
    const char letter = outcome.status == Status::pass ? 'P' : outcome.status == Status::warn ? 'W' : 'F';
    return letter + outcome.reason;
}

std::string signalText(int signal) {
    const char *name = sigabbrev_np(signal);
    return std::string(name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal)) + " (" +
           strsignal(signal) + ")";
}

void writeAll(int fd, const std::string &text) {
    for (size_t done = 0; done < text.size();) {
        const ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n <= 0 && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
    }
}

}  // namespace

Outcome runIsolated(const std::function<Outcome()> &body, double timeoutSeconds) {
    int channel[2];
    if (pipe(channel) != 0) return {Status::fail, std::string("cannot create a pipe: ") + std::strerror(errno)};
    const pid_t child = fork();
    if (child < 0) return {Status::fail, std::string("cannot fork: ") + std::strerror(errno)};
    if (child == 0) {
        close(channel[0]);
        writeAll(channel[1], encode(body()));
        close(channel[1]);
        _exit(0);  // no atexit handlers of the parent's
    }
    close(channel[1]);

    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::duration<double>(timeoutSeconds);
    std::string message;
    bool timedOut = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        pollfd wait{channel[0], POLLIN, 0};
        const int ready = poll(&wait, 1, static_cast<int>(left));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) continue;  // the deadline is checked above
        char buffer[4096];
        const ssize_t n = read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // the child closed its end
        message.append(buffer, static_cast<size_t>(n));
    }
    close(channel[0]);
    if (timedOut) kill(child, SIGKILL);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }

    if (timedOut) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%g", timeoutSeconds);
        return {Status::fail, std::string("timed out after ") + seconds + " s (the driver hangs)"};
    }
    if (WIFSIGNALED(status)) return {Status::fail, "crashed with " + signalText(WTERMSIG(status))};
    if (message.empty()) {
        return {Status::fail, "the check's process exited with status " + std::to_string(WEXITSTATUS(status)) +
                                  " and no outcome"};
    }
    const Status result = message[0] == 'P' ? Status::pass : message[0] == 'W' ? Status::warn : Status::fail;
    return {result, message.substr(1)};
}

}  // namespace ptzhost
