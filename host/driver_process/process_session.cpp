// A driver in a driver process of its own (POSIX): started in a process
// group of its own, fed requests on its standard input, read on its
// standard output, its standard error captured as the driver's own output.
// Every wait has a deadline; a driver process that outlives it is ended
// with its whole group, descendants included.
#include "driver_session.h"
#include "exception_names.h"
#include "process_reaper.h"
#include "protocol.h"
#include "session_kinds.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

extern char **environ;

namespace pddll::host {

namespace {

using protocol::Reader;
using protocol::Type;
using protocol::Writer;
using Clock = std::chrono::steady_clock;

constexpr size_t kKeptOutputBytes = 4096;

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

std::string signalText(int signal) {
    const char *name = sigabbrev_np(signal);
    return (name != nullptr ? "SIG" + std::string(name) : "signal " + std::to_string(signal)) + " (" +
           strsignal(signal) + ")";
}

// A path as a Windows program under Wine names it: Z: is the root.
std::string wineName(const std::string &path) {
    std::string absolute = path;
    if (absolute.empty() || absolute[0] != '/') {
        char here[PATH_MAX];
        if (getcwd(here, sizeof here) != nullptr) absolute = std::string(here) + "/" + absolute;
    }
    for (char &c : absolute) {
        if (c == '/') c = '\\';
    }
    return "Z:" + absolute;
}

// The driver process found beside this program, unless named.
std::vector<std::string> launcherFor(const SessionOptions &options) {
    if (!options.launcher.empty()) return options.launcher;
    if (const char *named = std::getenv("PTZHOST_DRIVER_PROCESS"); named != nullptr && *named != '\0') {
        return {named};
    }
    char self[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    std::string dir = n > 0 ? std::string(self, static_cast<size_t>(n)) : std::string();
    dir = dir.substr(0, dir.find_last_of('/') + 1);
    return {dir + "ptzhost-driver"};
}

class ProcessSession final : public DriverSession {
public:
    ProcessSession(const std::string &path, const SessionOptions &options)
        : options_(options), path_(path) {
        start();
        Writer load(Type::load);
        load.bytes(options.underWine ? wineName(path) : path);
        request(load, calls::kLoad, [&](Reader &reply) {
            if (reply.type() == Type::loadFailed) {
                const std::string why = reply.bytes(4096);
                reply.end();
                throw DriverError("cannot load driver '" + path + "': " + why);
            }
            expect(reply, Type::loaded);
            exports_ = protocol::getExports(reply);
            reply.end();
        });
    }

    ~ProcessSession() override { close(); }

    const std::string &driverPath() const override { return path_; }
    const std::vector<ExportReport> &exports() const override { return exports_; }

    ModelListReport modelList() override {
        ModelListReport report;
        Writer frame(Type::modelList);
        request(frame, calls::kGetModelList, [&](Reader &reply) {
            expect(reply, Type::models);
            report = protocol::getModels(reply);
            reply.end();
        });
        return report;
    }

    TextRead capabilities() override {
        TextRead document;
        Writer frame(Type::capabilities);
        request(frame, calls::kGetCapabilities, [&](Reader &reply) {
            expect(reply, Type::document);
            document = reply.text(kMaxDocumentBytes);
            reply.end();
        });
        return document;
    }

    IconReport icon(int64_t a, int64_t b) override {
        IconReport report;
        Writer frame(Type::icon);
        frame.i64(a).i64(b);
        request(frame, calls::getIcon(a, b),
                [&](Reader &reply) {
                    expect(reply, Type::iconData);
                    report = protocol::getIcon(reply);
                    reply.end();
                });
        return report;
    }

    CallResult init(uint64_t context, int64_t initValue, int64_t notRead, int sink) override {
        Writer frame(Type::init);
        frame.u64(context).i64(initValue).i64(notRead).u8(static_cast<uint8_t>(sink));
        return call(frame, calls::init(context, initValue, notRead));
    }

    CallResult release(uint64_t handle) override {
        Writer frame(Type::release);
        frame.u64(handle);
        return call(frame, calls::kRelease);
    }

    CallResult execute(uint64_t handle, int32_t command, int32_t argument) override {
        Writer frame(Type::execute);
        frame.u64(handle).i32(command).i32(argument);
        return call(frame, calls::execute(command, argument));
    }

    CallResult movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom) override {
        Writer frame(Type::move);
        frame.u64(handle).i32(pan).i32(tilt).i32(zoom);
        return call(frame, calls::movePtz(pan, tilt, zoom));
    }

    CallResult handleEvent(uint64_t handle, const std::optional<std::string> &name,
                           const std::optional<std::string> &value) override {
        Writer frame(Type::event);
        frame.u64(handle).optionalText(name).optionalText(value);
        return call(frame, calls::handleEvent(name, value));
    }

    std::vector<CallbackEvent> settle(std::chrono::milliseconds wait) override {
        Writer frame(Type::settle);
        frame.i32(static_cast<int32_t>(wait.count()));
        request(frame, "waiting for late callbacks", [&](Reader &reply) {
            expect(reply, Type::settled);
            reply.end();
        });
        return std::exchange(late_, {});
    }

    std::string output(size_t &total) override {
        drainOutput();
        total = outputTotal_;
        return output_;
    }

    size_t close() override {
        if (pid_ <= 0) return leftovers_;
        if (requests_ >= 0) ::close(requests_);
        requests_ = -1;
        // A sound driver process ends as soon as its input does.
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (!exited_ && Clock::now() < until) {
            pollOnce(std::chrono::milliseconds(20));
        }
        leftovers_ = endProcessGroup(pid_, exited_);
        pid_ = -1;
        for (int fd : {replies_, output_fd_}) {
            if (fd >= 0) ::close(fd);
        }
        replies_ = output_fd_ = -1;
        return leftovers_;
    }

private:
    void start() {
        const std::vector<std::string> launcher = launcherFor(options_);
        std::vector<std::string> arguments = launcher;
        arguments.push_back("--memory-mib");
        arguments.push_back(std::to_string(options_.memoryLimitMiB));
        int in[2], out[2], err[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
            throw DriverError(std::string("cannot create pipes for the driver process: ") + std::strerror(errno));
        }
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_adddup2(&actions, err[1], 2);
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
            throw DriverError("cannot start the driver process '" + launcher.front() + "': " + std::strerror(failed) +
                              " (name it with --driver-process or $PTZHOST_DRIVER_PROCESS)");
        }
        pid_ = pid;
        registerDriverProcess(pid_);
        requests_ = in[1];
        replies_ = out[0];
        output_fd_ = err[0];
        fcntl(replies_, F_SETFL, O_NONBLOCK);
        fcntl(output_fd_, F_SETFL, O_NONBLOCK);
    }

    static void expect(const Reader &reply, Type type) {
        if (reply.type() != type) throw protocol::ProtocolError("an unexpected reply");
    }

    CallResult call(Writer &frame, const std::string &what) {
        CallResult result;
        calling_ = &result;
        request(frame, what, [&](Reader &reply) {
            expect(reply, Type::result);
            result.value = reply.i64();
            result.nanos = reply.u64();
            reply.end();
        });
        calling_ = nullptr;
        return result;
    }

    // Sends a request and reads until its reply, answering callbacks on the
    // way; `onReply` reads the reply. Faults become DriverFault naming `what`.
    template <typename OnReply>
    void request(Writer &frame, const std::string &what, OnReply onReply) {
        if (!fault_.empty()) throw DriverFault(fault_);
        what_ = what;
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.callTimeoutSeconds));
        if (options_.deadline && *options_.deadline < deadline_) deadline_ = *options_.deadline;
        try {
            send(frame);
            for (bool done = false; !done;) {
                auto reply = nextFrame();
                if (reply->type() == Type::callback) {
                    answerCallback(*reply);
                } else if (reply->type() == Type::threadEnded) {
                    fail("ended the thread it was called on");
                } else if (reply->type() == Type::crashed) {
                    const auto code = static_cast<uint32_t>(reply->i32());
                    reply->end();
                    fail("crashed with " + exceptionText(code));
                } else if (reply->type() == Type::callFailed) {
                    const std::string why = reply->bytes(4096);
                    reply->end();
                    calling_ = nullptr;
                    throw DriverError(why);
                } else {
                    onReply(*reply);
                    done = true;
                }
            }
        } catch (const protocol::ProtocolError &error) {
            fail(std::string("broke the driver process's protocol (") + error.what() +
                 "): the driver wrote to the host's pipe");
        }
    }

    void answerCallback(Reader &frame) {
        CallbackEvent event = protocol::getCallback(frame);
        frame.end();
        // A callback the host sees after the reply is late whatever it says.
        if (event.late || calling_ == nullptr) {
            event.late = true;
            late_.push_back(std::move(event));
            return;
        }
        const int32_t result = options_.answer ? options_.answer(event) : 0;
        calling_->callbacks.push_back(std::move(event));
        Writer answer(Type::answer);
        answer.i32(result);
        send(answer);
    }

    void send(Writer &frame) {
        const std::string bytes = frame.finish();
        for (size_t done = 0; done < bytes.size();) {
            const ssize_t n = write(requests_, bytes.data() + done, bytes.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                // The process is gone or going: say how it ended.
                while (!exited_ && Clock::now() < deadline_) pollOnce(std::chrono::milliseconds(20));
                fail(exited_ ? endText() : "stopped reading its requests");
            }
            done += static_cast<size_t>(n);
        }
    }

    std::optional<Reader> nextFrame() {
        for (;;) {
            if (auto frame = frames_.next()) return frame;
            if (repliesClosed_ || exited_) {
                // Frames written before it ended have all been read by now.
                if (!repliesClosed_) {
                    readReplies();
                    if (auto frame = frames_.next()) return frame;
                }
                while (!exited_ && Clock::now() < deadline_) pollOnce(std::chrono::milliseconds(20));
                fail(exited_ ? endText() : "closed its end of the pipe");
            }
            if (stopSignal_ != 0) fail("stopped with " + signalText(stopSignal_));
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) timeOut();
            pollOnce(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
        }
    }

    void pollOnce(std::chrono::milliseconds wait) {
        pollfd fds[2] = {{replies_, POLLIN, 0}, {output_fd_, POLLIN, 0}};
        const int ready = poll(fds, 2, static_cast<int>(std::min<long long>(wait.count(), 50)));
        if (ready > 0) {
            if (fds[1].revents != 0) drainOutput();
            if (fds[0].revents != 0) readReplies();
        }
        checkProcess();
    }

    void readReplies() {
        char buffer[16384];
        for (;;) {
            const ssize_t n = read(replies_, buffer, sizeof buffer);
            if (n > 0) {
                frames_.append(buffer, static_cast<size_t>(n));
                continue;
            }
            if (n == 0) repliesClosed_ = true;
            if (n < 0 && errno == EINTR) continue;
            return;
        }
    }

    void drainOutput() {
        if (output_fd_ < 0) return;
        char buffer[4096];
        for (;;) {
            const ssize_t n = read(output_fd_, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return;
            outputTotal_ += static_cast<size_t>(n);
            output_.append(buffer, std::min(static_cast<size_t>(n), kKeptOutputBytes - std::min(kKeptOutputBytes, output_.size())));
        }
    }

    void checkProcess() {
        if (exited_ || pid_ <= 0) return;
        int status = 0;
        const pid_t got = waitpid(pid_, &status, WNOHANG | WUNTRACED);
        if (got != pid_) return;
        if (WIFSTOPPED(status)) {
            stopSignal_ = WSTOPSIG(status);
            return;
        }
        exited_ = true;
        status_ = status;
    }

    std::string endText() const {
        if (WIFSIGNALED(status_)) return "crashed with " + signalText(WTERMSIG(status_));
        return "the driver process exited with status " + std::to_string(WEXITSTATUS(status_)) +
               " during the call (the driver ended the process)";
    }

    [[noreturn]] void timeOut() {
        fail("timed out after " + seconds(options_.callTimeoutSeconds) + " s (the driver hangs)");
    }

    // Records the fault, ends the process and throws.
    [[noreturn]] void fail(const std::string &why) {
        fault_ = what_ + ": " + why;
        drainOutput();
        if (pid_ > 0) {
            leftovers_ = endProcessGroup(pid_, exited_);
            pid_ = -1;
        }
        throw DriverFault(fault_);
    }

    SessionOptions options_;
    std::string path_;
    Clock::time_point deadline_;
    pid_t pid_ = -1;
    int requests_ = -1, replies_ = -1, output_fd_ = -1;
    bool exited_ = false, repliesClosed_ = false;
    int status_ = 0, stopSignal_ = 0;
    protocol::FrameBuffer frames_;
    std::vector<ExportReport> exports_;
    std::vector<CallbackEvent> late_;
    CallResult *calling_ = nullptr;
    std::string what_, fault_, output_;
    size_t outputTotal_ = 0, leftovers_ = 0;
};

}  // namespace

std::unique_ptr<DriverSession> openProcessSession(const std::string &path, const SessionOptions &options) {
    return std::make_unique<ProcessSession>(path, options);
}

}  // namespace pddll::host
