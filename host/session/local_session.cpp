// The in-process path: the driver runs in the host itself, for a debugger.
// A driver that crashes here takes the host down with it.
#include "session/driver_session.h"
#include "session/session_kinds.h"
#include "observe/convention_probe.h"
#include "observe/observed_driver.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace pddll::host {

namespace {

// The calls in progress, for a driver that ends the whole process in one:
// the host then still exits with a failure naming the call, not with
// success. Several sessions call at once from threads of their own, so each
// call is marked and unmarked by itself; the one named is the exiting
// thread's own, or, when the driver ended the process from a thread of its
// own, the oldest.
class CallsInProgress {
public:
    struct Call {
        std::string text;
        std::thread::id thread;
    };

    void begin(const Call &call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(&call);
    }

    void end(const Call &call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.erase(std::find(calls_.begin(), calls_.end(), &call));
    }

    // Ends the process with status 1 when a call is in progress.
    void exitIfInCall() {
        std::lock_guard<std::mutex> lock(mutex_);
        if (calls_.empty()) return;
        const auto own = std::find_if(calls_.begin(), calls_.end(),
                                      [](const Call *call) { return call->thread == std::this_thread::get_id(); });
        const Call *named = own != calls_.end() ? *own : calls_.front();
        std::fprintf(stderr, "ptzhost: %s: the driver ended the process during the call\n", named->text.c_str());
        std::fflush(stderr);
        std::_Exit(1);
    }

private:
    std::mutex mutex_;
    std::vector<const Call *> calls_;  // oldest first
};

// Never destroyed: the process may end while sessions are in their calls.
CallsInProgress &callsInProgress() {
    static CallsInProgress *calls = new CallsInProgress;
    return *calls;
}

void exitDuringCall() { callsInProgress().exitIfInCall(); }

// Marks `call` in progress on the running thread for the lifetime of the guard.
class CallGuard {
public:
    explicit CallGuard(std::string call) : call_{std::move(call), std::this_thread::get_id()} {
        callsInProgress().begin(call_);
    }
    ~CallGuard() { callsInProgress().end(call_); }
    CallGuard(const CallGuard &) = delete;
    CallGuard &operator=(const CallGuard &) = delete;

private:
    CallsInProgress::Call call_;
};

class LocalSession final : public DriverSession {
public:
    LocalSession(const std::string &path, const SessionOptions &options)
        : path_(path), answer_(options.answer), driver_(path, handler()), exports_(driver_.exports()) {}

    const std::string &driverPath() const override { return path_; }
    const std::vector<ExportReport> &exports() const override { return exports_; }
    ModelListReport modelList() override {
        CallGuard guard(calls::kGetModelList);
        return driver_.modelList();
    }
    TextRead capabilities() override {
        CallGuard guard(calls::kGetCapabilities);
        return driver_.capabilities();
    }
    IconReport icon(int64_t a, int64_t b) override {
        CallGuard guard(calls::getIcon(a, b));
        return driver_.icon(a, b);
    }
    CallResult init(uint64_t context, int64_t initValue, int64_t notRead, int sink) override {
        CallGuard guard(calls::init(context, initValue, notRead));
        return driver_.init(context, initValue, notRead, sink);
    }
    CallResult release(uint64_t handle) override {
        CallGuard guard(calls::kRelease);
        return driver_.release(handle);
    }
    CallResult execute(uint64_t handle, int32_t command, int32_t argument) override {
        CallGuard guard(calls::execute(command, argument));
        return driver_.execute(handle, command, argument);
    }
    CallResult movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom) override {
        CallGuard guard(calls::movePtz(pan, tilt, zoom));
        return driver_.movePtz(handle, pan, tilt, zoom);
    }
    CallResult handleEvent(uint64_t handle, const std::optional<std::string> &name,
                           const std::optional<std::string> &value) override {
        CallGuard guard(calls::handleEvent(name, value));
        return driver_.handleEvent(handle, name, value);
    }
    ConcurrentReport callAtOnce(const std::vector<ConcurrentCall> &calls) override {
        CallGuard guard(calls::callAtOnce(calls.size()));
        return driver_.callAtOnce(calls);
    }
    ConventionReport conventions() override {
        CallGuard guard(calls::kConventions);
        return probeConventions(driver_.library());
    }
    std::vector<CallbackEvent> settle(std::chrono::milliseconds wait) override {
        std::this_thread::sleep_for(wait);
        std::lock_guard<std::mutex> lock(late_mutex_);
        return std::exchange(late_, {});
    }
    std::string output(size_t &total) override {
        total = 0;  // shared with the host's own streams: not told apart here
        return {};
    }
    size_t close() override { return 0; }
    StrayCallbacks strayCallbacks() const override {
        StrayCallbacks counted;
        counted.late = stray_.late.load();
        counted.otherThread = stray_.otherThread.load();
        counted.bytes = stray_.bytes.load();
        counted.dropped = stray_.dropped.load();
        return counted;
    }

private:
    ObservedDriver::Answer handler() {
        static const bool registered = std::atexit(exitDuringCall) == 0;
        (void)registered;
        return [this](const CallbackEvent &event) { return answer(event); };
    }

    int32_t answer(const CallbackEvent &event) {
        if (event.late || !event.onCallingThread) {
            // No call's (see StrayCallbacks): counted, kept up to a bound, never answered for.
            (event.late ? stray_.late : stray_.otherThread) += 1;
            stray_.bytes += event.bytes.size();
            std::lock_guard<std::mutex> lock(late_mutex_);
            if (!event.late) return 0;
            if (late_.size() < kKeptLateCallbacks) {
                late_.push_back(event);
            } else {
                ++stray_.dropped;
            }
            return 0;
        }
        return answer_ ? answer_(event) : 0;
    }

    struct AtomicStrays {
        std::atomic<uint64_t> late{0}, otherThread{0}, bytes{0}, dropped{0};
    };

    std::string path_;
    std::function<int32_t(const CallbackEvent &)> answer_;
    std::mutex late_mutex_;
    std::vector<CallbackEvent> late_;
    AtomicStrays stray_;
    ObservedDriver driver_;
    std::vector<ExportReport> exports_;
};

}  // namespace

std::unique_ptr<DriverSession> openLocalSession(const std::string &path, const SessionOptions &options) {
    return std::make_unique<LocalSession>(path, options);
}

}  // namespace pddll::host
