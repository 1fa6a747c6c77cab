// A driver in a driver process of its own: fed requests on its standard
// input, read on its standard output, its standard error captured as the
// driver's own output. Every wait has a deadline; a driver process that
// outlives it is ended with everything it started. The protocol is spoken
// here; starting, waiting and ending are the system's (DriverProcess).
#include "session/driver_process.h"
#include "session/driver_session.h"
#include "session/exception_names.h"
#include "protocol/messages.h"
#include "session/session_kinds.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <type_traits>
#include <utility>
#include <variant>

namespace pddll::host {

namespace {

using protocol::DriverFrame;
using Clock = std::chrono::steady_clock;

constexpr const char *kEndedByHost = "ended at once by the host (the host is ending)";

std::string seconds(double value) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

#if !defined(_WIN32)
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
#endif

// What a request is, as a fault names it: a fixed text, or one made only
// when a fault needs it (most calls end well, and formatting the call's
// text for each would cost a string a call). A lambda passed in lives until
// the request returns, which is as long as the name is used.
class CallName {
public:
    CallName(const char *fixed) : fixed_(fixed) {}
    template <typename Make, typename = std::enable_if_t<std::is_invocable_r_v<std::string, const Make &>>>
    CallName(const Make &make)
        : made_(&make), make_([](const void *made) { return (*static_cast<const Make *>(made))(); }) {}
    std::string text() const { return make_ != nullptr ? make_(made_) : std::string(fixed_); }

private:
    const char *fixed_ = "";
    const void *made_ = nullptr;
    std::string (*make_)(const void *) = nullptr;
};

// The driver process found beside this program, unless named.
// The driver process set aside, with what it was started with.
struct SetAside {
    std::mutex mutex;
    std::vector<std::string> arguments;
    unsigned memoryLimitMiB = 0;
    std::unique_ptr<DriverProcess> process;
};

SetAside &setAside() {
    static SetAside held;
    return held;
}

std::vector<std::string> launcherFor(const SessionOptions &options) {
    if (!options.launcher.empty()) return options.launcher;
    if (const char *named = std::getenv("PTZHOST_DRIVER_PROCESS"); named != nullptr && *named != '\0') {
        return {named};
    }
    return {driverProcessBesideThisProgram()};
}

class ProcessSession final : public DriverSession {
public:
    ProcessSession(const std::string &path, const SessionOptions &options)
        : options_(options), path_(path) {
        start();
        load();
    }

    ~ProcessSession() override { close(); }

    const std::string &driverPath() const override { return path_; }
    const std::vector<ExportReport> &exports() const override { return exports_; }

    ModelListReport modelList() override {
        return query<protocol::ModelsReply>(protocol::ModelListRequest{}, calls::kGetModelList).report;
    }

    TextRead capabilities() override {
        return query<protocol::DocumentReply>(protocol::CapabilitiesRequest{}, calls::kGetCapabilities).document;
    }

    IconReport icon(int64_t a, int64_t b) override {
        return query<protocol::IconReply>(protocol::IconRequest{a, b}, [&] { return calls::getIcon(a, b); }).report;
    }

    CallResult init(uint64_t context, int64_t initValue, int64_t notRead, int sink) override {
        return call(protocol::InitRequest{context, initValue, notRead, static_cast<uint8_t>(sink)},
                    [&] { return calls::init(context, initValue, notRead); });
    }

    CallResult release(uint64_t handle) override {
        return call(protocol::ReleaseRequest{handle}, calls::kRelease);
    }

    CallResult execute(uint64_t handle, int32_t command, int32_t argument) override {
        return call(protocol::ExecuteRequest{handle, command, argument},
                    [&] { return calls::execute(command, argument); });
    }

    CallResult movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom) override {
        return call(protocol::MoveRequest{handle, pan, tilt, zoom}, [&] { return calls::movePtz(pan, tilt, zoom); });
    }

    CallResult handleEvent(uint64_t handle, const std::optional<std::string> &name,
                           const std::optional<std::string> &value) override {
        return call(protocol::EventRequest{handle, name, value}, [&] { return calls::handleEvent(name, value); });
    }

    ConcurrentReport callAtOnce(const std::vector<ConcurrentCall> &calls) override {
        return query<protocol::CalledAtOnceReply>(protocol::CallsAtOnceRequest{calls},
                                                  [&] { return calls::callAtOnce(calls.size()); })
            .report;
    }

    ConventionReport conventions() override {
        return query<protocol::ConventionsReply>(protocol::ConventionRequest{}, calls::kConventions).report;
    }

    std::vector<CallbackEvent> settle(std::chrono::milliseconds wait) override {
        query<protocol::SettledReply>(protocol::SettleRequest{static_cast<int32_t>(wait.count())},
                                      "waiting for late callbacks");
        return std::exchange(late_, {});
    }

    std::string output(size_t &total) override {
        drainOutput();
        total = outputTotal_;
        return output_;
    }

    bool reload(std::optional<Clock::time_point> deadline) override {
        if (!running_ || !fault_.empty()) return false;
        options_.deadline = deadline;
        late_.clear();
        load();
        return true;
    }

    std::string takeOutput(size_t &dropped) override {
        drainOutput();
        dropped = std::exchange(recentDropped_, 0);
        return std::exchange(recent_, {});
    }

    StrayCallbacks strayCallbacks() const override {
        StrayCallbacks counted;
        counted.late = late_count_.load();
        counted.otherThread = otherThread_count_.load();
        counted.bytes = stray_bytes_.load();
        counted.dropped = late_dropped_.load();
        return counted;
    }

    void endNow() override {
        endingNow_ = true;
        if (process_) process_->killNow();
    }

    size_t close() override {
        if (!running_) return leftovers_;
        process_->closeRequests();
        // A sound driver process ends as soon as its input does.
        const auto until = Clock::now() + std::chrono::seconds(2);
        while (!process_->exited() && Clock::now() < until) {
            pollOnce(std::chrono::milliseconds(20));
        }
        leftovers_ = process_->end();
        running_ = false;
        return leftovers_;
    }

private:
    void load() {
#if defined(_WIN32)
        const std::string opened = path_;  // a Windows driver process, natively
#else
        const std::string opened = options_.underWine ? wineName(path_) : path_;
#endif
        request(protocol::LoadRequest{opened}, calls::kLoad, [&](DriverFrame &reply) {
            if (auto *failed = std::get_if<protocol::LoadFailedReply>(&reply)) {
                throw DriverError(namingPath(failed->why, opened, path_));
            }
            exports_ = protocol::take<protocol::LoadedReply>(reply).exports;
        });
    }

    void start() {
        std::vector<std::string> arguments = launcherFor(options_);
        arguments.push_back("--memory-mib");
        arguments.push_back(std::to_string(options_.memoryLimitMiB));
        process_ = takeSetAsideDriverProcess(arguments, options_.memoryLimitMiB);
        if (!process_) process_ = std::make_unique<DriverProcess>(arguments, options_.memoryLimitMiB);
        running_ = true;
    }

    // The loader's message names the path the driver process opened; the
    // user knows the driver by the path they gave.
    static std::string namingPath(std::string message, const std::string &opened, const std::string &given) {
        if (opened == given) return message;
        const std::string quoted = "'" + opened + "'";
        if (const size_t at = message.find(quoted); at != std::string::npos) {
            message.replace(at, quoted.size(), "'" + given + "'");
        }
        return message;
    }

    // A call of a driver export, answered by a ResultReply after its callbacks.
    template <typename Request>
    CallResult call(const Request &message, CallName what) {
        CallResult result;
        calling_ = &result;
        request(message, what, [&](DriverFrame &reply) {
            const auto returned = protocol::take<protocol::ResultReply>(reply);
            result.value = returned.value;
            result.nanos = returned.nanos;
        });
        calling_ = nullptr;
        return result;
    }

    // A request answered by one frame, a Reply.
    template <typename Reply, typename Request>
    Reply query(const Request &message, CallName what) {
        Reply answered{};
        request(message, what, [&](DriverFrame &reply) { answered = protocol::take<Reply>(reply); });
        return answered;
    }

    // Sends a request and reads until its reply, answering callbacks on the
    // way; `onReply` takes the reply. Faults become DriverFault naming `what`.
    template <typename Request, typename OnReply>
    void request(const Request &message, CallName what, OnReply onReply) {
        if (!fault_.empty()) throw DriverFault(fault_);
        what_ = &what;
        struct Forget {
            const CallName *&what;
            ~Forget() { what = nullptr; }
        } forget{what_};
        if (endingNow_) fail(kEndedByHost);
        deadline_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                       std::chrono::duration<double>(options_.callTimeoutSeconds));
        if (options_.deadline && *options_.deadline < deadline_) deadline_ = *options_.deadline;
        try {
            send(protocol::encodeInto(outgoing_, message));
            for (bool done = false; !done;) {
                auto frame = nextFrame();
                DriverFrame reply = protocol::decodeOneOf<DriverFrame>(*frame);
                if (auto *callback = std::get_if<protocol::CallbackFrame>(&reply)) {
                    answerCallback(std::move(callback->event));
                } else if (std::holds_alternative<protocol::ThreadEndedReply>(reply)) {
                    fail("ended the thread it was called on");
                } else if (auto *crashed = std::get_if<protocol::CrashedReply>(&reply)) {
                    fail("crashed with " + exceptionText(crashed->code));
                } else if (auto *failed = std::get_if<protocol::CallFailedReply>(&reply)) {
                    calling_ = nullptr;
                    throw DriverError(failed->why);
                } else {
                    onReply(reply);
                    done = true;
                }
            }
        } catch (const protocol::ProtocolError &error) {
            fail(std::string("broke the driver process's protocol (") + error.what() +
                 "): the driver wrote to the host's pipe");
        }
    }

    void answerCallback(CallbackEvent event) {
        // A callback the host sees after the reply is late whatever it says.
        if (event.late || calling_ == nullptr) {
            event.late = true;
            ++late_count_;
            stray_bytes_ += event.bytes.size();
            if (late_.size() < kKeptLateCallbacks) {
                late_.push_back(std::move(event));
            } else {
                ++late_dropped_;
            }
            return;
        }
        if (!event.onCallingThread) {
            // Not this call's, though it came during it (a thread of the
            // driver's, maybe calling back since an earlier call): seen in
            // the call's record, up to a bound, and never answered for,
            // delivered or waited on (the driver process does not wait).
            ++otherThread_count_;
            stray_bytes_ += event.bytes.size();
            if (calling_->callbacks.size() < kKeptLateCallbacks) calling_->callbacks.push_back(std::move(event));
            return;
        }
        const int32_t result = options_.answer ? options_.answer(event) : 0;
        calling_->callbacks.push_back(std::move(event));
        send(protocol::encodeInto(outgoing_, protocol::AnswerFrame{result}));
    }

    void send(const std::string &frame) {
        if (!process_->send(frame)) {
            if (endingNow_) fail(kEndedByHost);
            // The process is gone or going: say how it ended.
            while (!process_->exited() && Clock::now() < deadline_) pollOnce(std::chrono::milliseconds(20));
            fail(process_->exited() ? process_->endText() : "stopped reading its requests");
        }
    }

    std::optional<protocol::Reader> nextFrame() {
        for (;;) {
            if (auto frame = frames_.next()) return frame;
            if (process_->repliesClosed() || process_->exited()) {
                // Frames written before it ended have all been read by now.
                if (!process_->repliesClosed()) {
                    readReplies();
                    if (auto frame = frames_.next()) return frame;
                }
                if (endingNow_) fail(kEndedByHost);
                while (!process_->exited() && Clock::now() < deadline_) pollOnce(std::chrono::milliseconds(20));
                fail(process_->exited() ? process_->endText() : "closed its end of the pipe");
            }
            if (endingNow_) {
                readReplies();
                fail(kEndedByHost);
            }
            if (const std::string why = process_->stopped(); !why.empty()) fail(why);
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) timeOut();
            pollOnce(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
        }
    }

    // The bytes read go straight to the frames; the output, seldom there,
    // through a buffer kept from one poll to the next.
    void pollOnce(std::chrono::milliseconds wait) {
        printed_.clear();
        process_->poll(wait, frames_.input(), printed_);
        if (!printed_.empty()) keepOutput(printed_);
    }

    void readReplies() { process_->readReplies(frames_.input()); }

    void drainOutput() {
        if (!process_) return;
        printed_.clear();
        process_->readOutput(printed_);
        if (!printed_.empty()) keepOutput(printed_);
    }

    void keepOutput(const std::string &bytes) {
        outputTotal_ += bytes.size();
        output_.append(bytes, 0, kKeptOutputBytes - std::min(kKeptOutputBytes, output_.size()));
        // The latest bytes for takeOutput(): older ones make way.
        recent_ += bytes;
        if (recent_.size() > kKeptOutputBytes) {
            const size_t over = recent_.size() - kKeptOutputBytes;
            recentDropped_ += over;
            recent_.erase(0, over);
        }
    }

    [[noreturn]] void timeOut() {
        fail("timed out after " + seconds(options_.callTimeoutSeconds) + " s (the driver hangs)");
    }

    // Records the fault, ends the process and throws.
    [[noreturn]] void fail(const std::string &why) {
        fault_ = (what_ != nullptr ? what_->text() : std::string()) + ": " + why;
        drainOutput();
        if (running_) {
            leftovers_ = process_->end();
            running_ = false;
        }
        throw DriverFault(fault_);
    }

    SessionOptions options_;
    std::string path_;
    Clock::time_point deadline_;
    std::unique_ptr<DriverProcess> process_;
    bool running_ = false;  // until the process is ended, by close() or a fault
    protocol::FrameBuffer frames_;
    std::vector<ExportReport> exports_;
    std::vector<CallbackEvent> late_;
    CallResult *calling_ = nullptr;
    const CallName *what_ = nullptr;  // the request under way, while request() runs
    std::string fault_, output_, recent_, printed_;
    std::string outgoing_;  // the frame being sent; its room is kept for the next
    size_t outputTotal_ = 0, leftovers_ = 0, recentDropped_ = 0;
    std::atomic<bool> endingNow_{false};
    std::atomic<uint64_t> late_count_{0}, otherThread_count_{0}, stray_bytes_{0}, late_dropped_{0};
};

}  // namespace

void setAsideDriverProcess(std::vector<std::string> arguments, unsigned memoryLimitMiB,
                           std::unique_ptr<DriverProcess> process) {
    SetAside &held = setAside();
    const std::lock_guard<std::mutex> lock(held.mutex);
    held.arguments = std::move(arguments);
    held.memoryLimitMiB = memoryLimitMiB;
    held.process = std::move(process);
}

std::unique_ptr<DriverProcess> takeSetAsideDriverProcess(const std::vector<std::string> &arguments,
                                                         unsigned memoryLimitMiB) {
    SetAside &held = setAside();
    const std::lock_guard<std::mutex> lock(held.mutex);
    if (!held.process || held.arguments != arguments || held.memoryLimitMiB != memoryLimitMiB) return nullptr;
    // One that ended meanwhile is no use: a fresh one is started.
    if (held.process->exited()) {
        held.process.reset();
        return nullptr;
    }
    return std::move(held.process);
}

std::unique_ptr<DriverSession> openProcessSession(const std::string &path, const SessionOptions &options) {
    return std::make_unique<ProcessSession>(path, options);
}

}  // namespace pddll::host
