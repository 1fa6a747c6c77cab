// The in-process path: the driver runs in the host itself, for a debugger.
// A driver that crashes here takes the host down with it.
#include "driver_session.h"
#include "session_kinds.h"
#include "observed_driver.h"

#include <mutex>
#include <thread>
#include <utility>

namespace pddll::host {

namespace {

class LocalSession final : public DriverSession {
public:
    LocalSession(const std::string &path, const SessionOptions &options)
        : answer_(options.answer),
          driver_(path, [this](const CallbackEvent &event) { return answer(event); }),
          exports_(driver_.exports()) {}

    const std::vector<ExportReport> &exports() const override { return exports_; }
    ModelListReport modelList() override { return driver_.modelList(); }
    TextRead capabilities() override { return driver_.capabilities(); }
    IconReport icon(int64_t a, int64_t b) override { return driver_.icon(a, b); }
    CallResult init(uint64_t context, int64_t initValue, int64_t notRead, int sink) override {
        return driver_.init(context, initValue, notRead, sink);
    }
    CallResult release(uint64_t handle) override { return driver_.release(handle); }
    CallResult execute(uint64_t handle, int32_t command, int32_t argument) override {
        return driver_.execute(handle, command, argument);
    }
    CallResult movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom) override {
        return driver_.movePtz(handle, pan, tilt, zoom);
    }
    CallResult handleEvent(uint64_t handle, const std::optional<std::string> &name,
                           const std::optional<std::string> &value) override {
        return driver_.handleEvent(handle, name, value);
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

private:
    int32_t answer(const CallbackEvent &event) {
        if (event.late) {
            std::lock_guard<std::mutex> lock(late_mutex_);
            late_.push_back(event);
            return 0;
        }
        return answer_ ? answer_(event) : 0;
    }

    std::function<int32_t(const CallbackEvent &)> answer_;
    std::mutex late_mutex_;
    std::vector<CallbackEvent> late_;
    ObservedDriver driver_;
    std::vector<ExportReport> exports_;
};

}  // namespace

std::unique_ptr<DriverSession> openLocalSession(const std::string &path, const SessionOptions &options) {
    return std::make_unique<LocalSession>(path, options);
}

}  // namespace pddll::host
