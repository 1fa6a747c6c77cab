// POSIX: the driver process is started by the reaper (a process group of
// its own, so that ending the group ends whatever the driver forked; its
// three pipes and no other descriptor of ours; dead with the host); its
// pipes are read without blocking, after poll() says they hold something.
#include "session/driver_process.h"

#include "loader/driver_library.h"  // DriverError
#include "session/process_reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

namespace pddll::host {

namespace {

std::string signalText(int signal) {
    const char *name = sigabbrev_np(signal);
    return (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal)) + " (" +
           strsignal(signal) + ")";
}

}  // namespace

std::string driverProcessBesideThisProgram() {
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    return dir + "ptzhost-driver";
}

struct DriverProcess::State {
    pid_t pid = -1;
    std::atomic<pid_t> livePid{-1};  // pid, for killNow() from another thread
    int requests = -1, replies = -1, output = -1;
    bool exited = false, repliesClosed = false, outputClosed = false;
    int status = 0, stopSignal = 0;
    size_t leftovers = 0;

    void checkProcess() {
        if (exited || pid <= 0) return;
        int got_status = 0;
        const pid_t got = waitDriverProcess(pid, got_status);
        if (got != pid) return;
        if (WIFSTOPPED(got_status)) {
            stopSignal = WSTOPSIG(got_status);
            return;
        }
        exited = true;
        status = got_status;
    }
};

DriverProcess::DriverProcess(const std::vector<std::string> &command, unsigned /*memoryLimitMiB: --memory-mib*/)
    : state_(std::make_unique<State>()) {
    const SpawnedProcess started = spawnDriverProcess(command);
    State &s = *state_;
    s.pid = started.pid;
    s.livePid = started.pid;
    s.requests = started.requests;
    s.replies = started.replies;
    s.output = started.output;
    fcntl(s.replies, F_SETFL, O_NONBLOCK);
    fcntl(s.output, F_SETFL, O_NONBLOCK);
}

DriverProcess::~DriverProcess() {
    end();
    if (state_->output >= 0) ::close(state_->output);
}

bool DriverProcess::send(const std::string &bytes) {
    for (size_t done = 0; done < bytes.size();) {
        const ssize_t n = write(state_->requests, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

void DriverProcess::closeRequests() {
    if (state_->requests >= 0) ::close(state_->requests);
    state_->requests = -1;
}

void DriverProcess::poll(std::chrono::milliseconds wait, std::string &replies, std::string &output) {
    // A pipe at its end is left out: it would wake every poll at once.
    pollfd fds[2] = {{state_->repliesClosed ? -1 : state_->replies, POLLIN, 0},
                     {state_->outputClosed ? -1 : state_->output, POLLIN, 0}};
    // With both pipes at their end only the process's own end is awaited,
    // which no descriptor tells: look again soon.
    const bool bothEnded = state_->repliesClosed && state_->outputClosed;
    const long long most = bothEnded ? 1 : 50;
    // It sleeps at once: looking first (poll with no wait, for 50 us) paid
    // only for one device alone, and cost `serve` a quarter more CPU per
    // command (see readSome in ptzhost-driver/channel.cpp).
    const int ready = ::poll(fds, 2, static_cast<int>(std::min<long long>(wait.count(), most)));
    if (ready > 0) {
        if (fds[1].revents != 0) readOutput(output);
        if (fds[0].revents != 0) readReplies(replies);
    }
    // A process that just wrote is still there: its state is looked at when
    // it falls silent or a pipe ends, sparing a system call per frame.
    if (ready <= 0 || state_->repliesClosed || state_->outputClosed) state_->checkProcess();
}

void DriverProcess::readReplies(std::string &replies) {
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(state_->replies, buffer, sizeof buffer);
        if (n > 0) {
            replies.append(buffer, static_cast<size_t>(n));
            if (static_cast<size_t>(n) < sizeof buffer) return;  // the pipe is empty: spares a read that says so
            continue;
        }
        if (n == 0) state_->repliesClosed = true;
        if (n < 0 && errno == EINTR) continue;
        return;
    }
}

void DriverProcess::readOutput(std::string &output) {
    if (state_->output < 0) return;
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(state_->output, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) state_->outputClosed = true;
        if (n <= 0) return;
        output.append(buffer, static_cast<size_t>(n));
    }
}

bool DriverProcess::exited() const { return state_->exited; }
bool DriverProcess::repliesClosed() const { return state_->repliesClosed; }

std::string DriverProcess::stopped() const {
    return state_->stopSignal != 0 ? "stopped with " + signalText(state_->stopSignal) : "";
}

std::string DriverProcess::endText() const {
    const int status = state_->status;
    if (WIFSIGNALED(status)) return "crashed with " + signalText(WTERMSIG(status));
    return "the driver process exited with status " + std::to_string(WEXITSTATUS(status)) +
           " during the call (the driver ended the process)";
}

void DriverProcess::killNow() {
    const pid_t pid = state_->livePid.load();
    if (pid > 0) killDriverProcessGroup(pid);
}

size_t DriverProcess::end() {
    State &s = *state_;
    if (s.pid > 0) {
        s.livePid = -1;
        s.leftovers = endProcessGroup(s.pid, s.exited);
        s.pid = -1;
    }
    // Its standard error stays open until the end: what it wrote last is
    // still read after a fault.
    for (int *fd : {&s.requests, &s.replies}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
    return s.leftovers;
}

}  // namespace pddll::host
