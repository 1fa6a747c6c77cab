// A driver in a driver process of its own: fed requests on its standard
// input, read on its standard output, its standard error captured as the
// driver's own output. Every wait has a deadline; a driver process that
// outlives it is ended with everything it started. The protocol is spoken
// here; starting, waiting and ending are the system's (DriverProcess).
#include "session/driver_process.h"
#include "session/driver_session.h"
#include "session/exception_names.h"
#include "protocol/protocol.h"
#include "session/session_kinds.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <type_traits>
#include <utility>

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

// The driver process found beside this program, unless named.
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
        Writer load(Type::load);
#if defined(_WIN32)
        load.bytes(path);  // a Windows driver process, natively
#else
        load.bytes(options.underWine ? wineName(path) : path);
#endif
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
        Writer frame(Type::modelList);
        return query(frame, calls::kGetModelList, Type::models, protocol::getModels);
    }

    TextRead capabilities() override {
        Writer frame(Type::capabilities);
        return query(frame, calls::kGetCapabilities, Type::document,
                     [](Reader &reply) { return reply.text(kMaxDocumentBytes); });
    }

    IconReport icon(int64_t a, int64_t b) override {
        Writer frame(Type::icon);
        frame.i64(a).i64(b);
        return query(frame, calls::getIcon(a, b), Type::iconData, protocol::getIcon);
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

    ConcurrentReport movePtzAtOnce(const std::vector<MoveCall> &calls) override {
        Writer frame(Type::moveAtOnce);
        protocol::putMoveCalls(frame, calls);
        return query(frame, calls::movePtzAtOnce(calls.size()), Type::movedAtOnce, protocol::getConcurrentReport);
    }

    ConventionReport conventions() override {
        Writer frame(Type::convention);
        return query(frame, calls::kConventions, Type::conventions, protocol::getConventions);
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
    void start() {
        std::vector<std::string> arguments = launcherFor(options_);
        arguments.push_back("--memory-mib");
        arguments.push_back(std::to_string(options_.memoryLimitMiB));
        process_ = std::make_unique<DriverProcess>(arguments, options_.memoryLimitMiB);
        running_ = true;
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

    // A request answered by one frame of `replyType`, which `read` reads whole.
    template <typename Read>
    std::invoke_result_t<Read, Reader &> query(Writer &frame, const std::string &what, Type replyType, Read read) {
        std::invoke_result_t<Read, Reader &> report{};
        request(frame, what, [&](Reader &reply) {
            expect(reply, replyType);
            report = read(reply);
            reply.end();
        });
        return report;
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
        if (!process_->send(bytes)) {
            // The process is gone or going: say how it ended.
            while (!process_->exited() && Clock::now() < deadline_) pollOnce(std::chrono::milliseconds(20));
            fail(process_->exited() ? process_->endText() : "stopped reading its requests");
        }
    }

    std::optional<Reader> nextFrame() {
        for (;;) {
            if (auto frame = frames_.next()) return frame;
            if (process_->repliesClosed() || process_->exited()) {
                // Frames written before it ended have all been read by now.
                if (!process_->repliesClosed()) {
                    readReplies();
                    if (auto frame = frames_.next()) return frame;
                }
                while (!process_->exited() && Clock::now() < deadline_) pollOnce(std::chrono::milliseconds(20));
                fail(process_->exited() ? process_->endText() : "closed its end of the pipe");
            }
            if (const std::string why = process_->stopped(); !why.empty()) fail(why);
            const auto left = deadline_ - Clock::now();
            if (left <= Clock::duration::zero()) timeOut();
            pollOnce(std::chrono::duration_cast<std::chrono::milliseconds>(left) + std::chrono::milliseconds(1));
        }
    }

    void pollOnce(std::chrono::milliseconds wait) {
        std::string replies, output;
        process_->poll(wait, replies, output);
        keepOutput(output);
        frames_.append(replies.data(), replies.size());
    }

    void readReplies() {
        std::string replies;
        process_->readReplies(replies);
        frames_.append(replies.data(), replies.size());
    }

    void drainOutput() {
        if (!process_) return;
        std::string output;
        process_->readOutput(output);
        keepOutput(output);
    }

    void keepOutput(const std::string &bytes) {
        outputTotal_ += bytes.size();
        output_.append(bytes, 0, kKeptOutputBytes - std::min(kKeptOutputBytes, output_.size()));
    }

    [[noreturn]] void timeOut() {
        fail("timed out after " + seconds(options_.callTimeoutSeconds) + " s (the driver hangs)");
    }

    // Records the fault, ends the process and throws.
    [[noreturn]] void fail(const std::string &why) {
        fault_ = what_ + ": " + why;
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
    std::string what_, fault_, output_;
    size_t outputTotal_ = 0, leftovers_ = 0;
};

}  // namespace

std::unique_ptr<DriverSession> openProcessSession(const std::string &path, const SessionOptions &options) {
    return std::make_unique<ProcessSession>(path, options);
}

}  // namespace pddll::host
