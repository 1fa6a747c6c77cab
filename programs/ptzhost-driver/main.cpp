// ptzhost-driver: loads one driver and performs the calls its host sends
// over the protocol, reporting each result and callback. A driver that
// crashes, hangs, exits or prints does so here, where the host can see it
// and end it, never in the host itself.
//   ptzhost-driver [--memory-mib N]    (the host starts it; not for users)
#include "ptzhost-driver/channel.h"
#include "observe/convention_probe.h"
#include "protocol/messages.h"
#include "ptzhost-driver/crash_report.h"
#include "ptzhost-driver/runtime_flush.h"
#include "observe/observed_driver.h"

#include <chrono>
#include <functional>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>

#if defined(_WIN32)
#include <windows.h>
#else
#include <cxxabi.h>
#include <sys/resource.h>
#endif

#if defined(__SANITIZE_ADDRESS__)
// In a sanitizer's build of this process the driver's crash must still end
// it by its signal, which the host names ("crashed with SIGSEGV"), and what
// the driver leaks is the driver's: the sanitizer neither takes the signals
// nor turns a leak into an exit status.
extern "C" const char *__asan_default_options() {
    return "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_abort=0:handle_sigill=0:detect_leaks=0";
}
#endif

namespace {

using namespace pddll::host;

void limitMemory(int argc, char **argv) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitizer's shadow takes terabytes of address space: a limit on it
    // would end this process at its next allocation. Such a build runs tests.
    (void)argc;
    (void)argv;
#elif !defined(_WIN32)
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::strcmp(argv[i], "--memory-mib") != 0) continue;
        const rlim_t bytes = static_cast<rlim_t>(std::strtoull(argv[i + 1], nullptr, 10)) << 20;
        if (bytes > 0) {
            const rlimit limit{bytes, bytes};
            setrlimit(RLIMIT_AS, &limit);
        }
    }
#else
    (void)argc;
    (void)argv;
#endif
}

#if defined(_WIN32)
// The thread every call of the driver runs on, one call at a time. One
// thread for all calls, not one each: under Wine a thread's start costs
// about a millisecond, more than most calls.
class CallThread {
public:
    CallThread()
        : posted_(CreateEventA(nullptr, FALSE, FALSE, nullptr)), done_(CreateEventA(nullptr, FALSE, FALSE, nullptr)) {}

    // Runs `work` on the call thread and waits for it; false when the thread
    // ended before the work returned (the driver ended it).
    bool run(const std::function<void()> &work) {
        if (thread_ == nullptr) {
            thread_ = CreateThread(nullptr, 0, &CallThread::serve, this, 0, nullptr);
            if (thread_ == nullptr) std::_Exit(3);
        }
        work_ = &work;
        SetEvent(posted_);
        const HANDLE ends[2] = {done_, thread_};
        return WaitForMultipleObjects(2, ends, FALSE, INFINITE) == WAIT_OBJECT_0;
    }

private:
    static DWORD WINAPI serve(void *self) {
        auto *calls = static_cast<CallThread *>(self);
        reserveStackForCrashReport();
        for (;;) {
            WaitForSingleObject(calls->posted_, INFINITE);
            (*calls->work_)();
            SetEvent(calls->done_);
        }
    }

    HANDLE posted_, done_;
    HANDLE thread_ = nullptr;
    const std::function<void()> *work_ = nullptr;
};
#endif

class Server {
public:
    Server() : channel_(HostChannel::takeStandardStreams()) { reportCrashes(channel_); }

    int serve() {
        while (auto frame = channel_.receive()) {
            try {
                const auto request = protocol::decodeOneOf<protocol::HostFrame>(*frame);
                std::visit([this](const auto &message) { handle(message); }, request);
            } catch (const protocol::ProtocolError &) {
                return 3;  // the host sent what this protocol is not
            }
        }
        driver_.reset();  // unloads the driver, as a host does on exit
        return 0;
    }

private:
    // What the driver printed and left in its C runtime's buffers goes to
    // the output pipe before each frame: the host judges a call by its reply,
    // with the driver's output of the call there to be seen.
    // Each thread builds its frames in a buffer of its own, kept from frame
    // to frame: a callback's frame is sent from whichever thread called back.
    template <typename Message>
    void send(const Message &message) {
        flushDriverRuntimes();
        thread_local std::string room;
        channel_.send(protocol::encodeInto(room, message));
    }

    // Runs a driver call such that a driver that ends its calling thread is
    // seen doing so, and reported: the process then ends.
    template <typename Call>
    void runCall(Call call) {
        bool returned = false;
        std::string failure;
        const auto body = [&] {
            try {
                call();
            } catch (const DriverError &error) {
                failure = error.what();
            }
            returned = true;
        };
#if defined(_WIN32)
        // ExitThread does not unwind the stack, so only a thread's end tells
        // that a driver ended it: the calls run on a thread of their own.
        if (!calls_.run(body)) threadEnded();
#else
        // pthread_exit unwinds the thread it ends, so the call runs right
        // here: a hand-over to another thread would cost a wake-up per call.
        try {
            body();
        } catch (abi::__forced_unwind &) {
            threadEnded();  // does not return, so the unwinding goes no further
        }
#endif
        if (!returned) threadEnded();
        if (!failure.empty()) send(protocol::CallFailedReply{failure});
    }

    [[noreturn]] void threadEnded() {
        send(protocol::ThreadEndedReply{});
        std::_Exit(4);
    }

    // Runs a call of an export that returns a CallResult, and replies with it.
    template <typename Call>
    void runReturning(Call call) {
        runCall([&] {
            const CallResult result = call();
            send(protocol::ResultReply{result.value, result.nanos});
        });
    }

    // Runs on the driver's stack, inside a callback: nothing may unwind
    // through the driver's frames, so a host that answers wrongly ends the
    // process here.
    int32_t answer(const CallbackEvent &event) {
        send(protocol::CallbackFrame{event});
        // Only the calling thread's callback is answered: another thread's
        // would race it for the answer (the host answers neither).
        if (event.late || !event.onCallingThread) return 0;
        auto reply = channel_.receive();
        if (!reply) std::_Exit(3);
        try {
            return protocol::decode<protocol::AnswerFrame>(*reply).result;
        } catch (const protocol::ProtocolError &) {
            std::_Exit(3);
        }
    }

    ObservedDriver &loaded() {
        if (!driver_) throw protocol::ProtocolError("a call before the driver was loaded");
        return *driver_;
    }

    void handle(const protocol::LoadRequest &request) {
        runCall([&] {
            // A driver loaded again starts afresh: the old one is unloaded
            // first, not after the new one shares its image.
            driver_.reset();
            try {
                driver_ = std::make_unique<ObservedDriver>(
                    request.path, [this](const CallbackEvent &event) { return answer(event); });
            } catch (const DriverError &error) {
                return send(protocol::LoadFailedReply{error.what()});
            }
            findDriverRuntimes();
            send(protocol::LoadedReply{driver_->exports()});
        });
    }

    void handle(const protocol::SettleRequest &request) {
        const int32_t millis = request.millis < 0 ? 0 : request.millis > 10000 ? 10000 : request.millis;
        std::this_thread::sleep_for(std::chrono::milliseconds(millis));
        send(protocol::SettledReply{});
    }

    void handle(const protocol::AnswerFrame &) {
        throw protocol::ProtocolError("an answer to no callback");
    }

    void handle(const protocol::ModelListRequest &) {
        ObservedDriver &driver = loaded();
        runCall([&] { send(protocol::ModelsReply{driver.modelList()}); });
    }

    void handle(const protocol::CapabilitiesRequest &) {
        ObservedDriver &driver = loaded();
        runCall([&] { send(protocol::DocumentReply{driver.capabilities()}); });
    }

    void handle(const protocol::IconRequest &request) {
        ObservedDriver &driver = loaded();
        runCall([&] { send(protocol::IconReply{driver.icon(request.notRead1, request.notRead2)}); });
    }

    void handle(const protocol::ConventionRequest &) {
        ObservedDriver &driver = loaded();
        runCall([&] { send(protocol::ConventionsReply{probeConventions(driver.library())}); });
    }

    void handle(const protocol::InitRequest &r) {
        ObservedDriver &driver = loaded();
        runReturning([&] {
            return driver.init(r.context, r.initValue, r.notRead, r.sink == 1 ? 1 : 0);
        });
    }

    void handle(const protocol::ReleaseRequest &r) {
        ObservedDriver &driver = loaded();
        runReturning([&] { return driver.release(r.handle); });
    }

    void handle(const protocol::ExecuteRequest &r) {
        ObservedDriver &driver = loaded();
        runReturning([&] { return driver.execute(r.handle, r.command, r.argument); });
    }

    void handle(const protocol::MoveRequest &r) {
        ObservedDriver &driver = loaded();
        runReturning([&] { return driver.movePtz(r.handle, r.pan, r.tilt, r.zoom); });
    }

    void handle(const protocol::EventRequest &r) {
        ObservedDriver &driver = loaded();
        runReturning([&] { return driver.handleEvent(r.handle, r.name, r.value); });
    }

    void handle(const protocol::CallsAtOnceRequest &r) {
        ObservedDriver &driver = loaded();
        runCall([&] { send(protocol::CalledAtOnceReply{driver.callAtOnce(r.calls)}); });
    }

    HostChannel channel_;
    std::unique_ptr<ObservedDriver> driver_;
#if defined(_WIN32)
    CallThread calls_;
#endif
};

}  // namespace

int main(int argc, char **argv) {
    limitMemory(argc, argv);
    Server server;
    return server.serve();
}
