// POSIX: the driver process leads a process group of its own, so that ending
// the group ends whatever the driver forked; it gets its three pipes and no
// other descriptor of ours; its pipes are read without blocking, after
// poll() says they hold something.
#include "session/driver_process.h"

#include "loader/driver_library.h"  // DriverError
#include "session/process_reaper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

extern char **environ;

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
    int requests = -1, replies = -1, output = -1;
    bool exited = false, repliesClosed = false, outputClosed = false;
    int status = 0, stopSignal = 0;
    size_t leftovers = 0;

    void checkProcess() {
        if (exited || pid <= 0) return;
        int got_status = 0;
        const pid_t got = waitpid(pid, &got_status, WNOHANG | WUNTRACED);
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
    std::vector<std::string> arguments = command;
    int in[2], out[2], err[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
        throw DriverError(std::string("cannot create pipes for the driver process: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    // Everything above the three is closed in the child, after the dup2s and
    // before it runs: the driver holds no socket, link or pipe of the host's,
    // whichever thread opened it and however it was opened (close-on-exec
    // alone leaves the moment between another thread's socket() and its
    // fcntl()). glibc does this with close_range() where the kernel has it.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::vector<char *> argv;
    for (auto &argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (failed != 0) {
        for (int fd : {in[1], out[0], err[0]}) ::close(fd);
        throw DriverError("cannot start the driver process '" + command.front() + "': " + std::strerror(failed) +
                          " (name it with --driver-process or $PTZHOST_DRIVER_PROCESS)");
    }
    State &s = *state_;
    s.pid = pid;
    registerDriverProcess(s.pid);
    s.requests = in[1];
    s.replies = out[0];
    s.output = err[0];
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

size_t DriverProcess::end() {
    State &s = *state_;
    if (s.pid > 0) {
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
