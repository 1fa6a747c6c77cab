// One driver process for several devices: calls in turn, callbacks to the
// device whose call it is.
#include "devices/shared_driver_process.h"

#include <utility>

namespace pddll::host::devices {

SharedDriverProcess::SharedDriverProcess(const std::string &driverPath, SessionOptions options) {
    // The session answers on the calling thread, inside the call: the
    // device whose turn it is holds turn_ and has set answering_.
    options.answer = [this](const CallbackEvent &callback) { return answering_ ? (*answering_)(callback) : 0; };
    session_ = openDriverSession(driverPath, options);
}

SharedDriverProcess::~SharedDriverProcess() {
    if (session_) session_->close();
}

template <typename Call>
auto SharedDriverProcess::inTurn(const Answer *answer, Call &&call) -> decltype(call(std::declval<DriverSession &>())) {
    std::lock_guard<std::mutex> lock(turn_);
    struct Turn {
        const Answer *&answering;
        ~Turn() { answering = nullptr; }
    } turn{answering_};
    answering_ = answer;
    try {
        return call(*session_);
    } catch (const DriverFault &fault) {
        if (!ended_.exchange(true)) tellOthers(answer, fault.what());
        throw;
    }
}

class SharedDriverProcess::Member final : public DriverSession {
public:
    Member(std::shared_ptr<SharedDriverProcess> process, Answer answer, Lost lost)
        : process_(std::move(process)), answer_(std::move(answer)), lost_(std::move(lost)) {
        std::lock_guard<std::mutex> lock(process_->members_mutex_);
        process_->members_.insert(this);
    }
    ~Member() override { close(); }

    const Answer *answer() const { return &answer_; }
    void lost(const std::string &why) const {
        if (lost_) lost_(why);
    }

    const std::string &driverPath() const override { return process_->session_->driverPath(); }
    const std::vector<ExportReport> &exports() const override { return process_->session_->exports(); }

    ModelListReport modelList() override {
        return turn([](DriverSession &s) { return s.modelList(); });
    }
    TextRead capabilities() override {
        return turn([](DriverSession &s) { return s.capabilities(); });
    }
    IconReport icon(int64_t notRead1, int64_t notRead2) override {
        return turn([&](DriverSession &s) { return s.icon(notRead1, notRead2); });
    }
    CallResult init(uint64_t hostContext, int64_t initValue, int64_t notRead, int sink) override {
        return turn([&](DriverSession &s) { return s.init(hostContext, initValue, notRead, sink); });
    }
    CallResult release(uint64_t handle) override {
        return turn([&](DriverSession &s) { return s.release(handle); });
    }
    CallResult execute(uint64_t handle, int32_t command, int32_t argument) override {
        return turn([&](DriverSession &s) { return s.execute(handle, command, argument); });
    }
    CallResult movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom) override {
        return turn([&](DriverSession &s) { return s.movePtz(handle, pan, tilt, zoom); });
    }
    CallResult handleEvent(uint64_t handle, const std::optional<std::string> &name,
                           const std::optional<std::string> &value) override {
        return turn([&](DriverSession &s) { return s.handleEvent(handle, name, value); });
    }
    ConcurrentReport callAtOnce(const std::vector<ConcurrentCall> &calls) override {
        return turn([&](DriverSession &s) { return s.callAtOnce(calls); });
    }
    std::vector<CallbackEvent> settle(std::chrono::milliseconds wait) override {
        return turn([&](DriverSession &s) { return s.settle(wait); });
    }
    // What the process's driver printed: the instances share its output,
    // so whichever device looks first reports it.
    std::string output(size_t &total) override {
        return turn([&](DriverSession &s) { return s.output(total); });
    }
    std::string takeOutput(size_t &dropped) override {
        return turn([&](DriverSession &s) { return s.takeOutput(dropped); });
    }
    // The process's counts: a stray callback carries no call to tell whose it was.
    StrayCallbacks strayCallbacks() const override { return process_ ? process_->session_->strayCallbacks() : StrayCallbacks{}; }

    // Not in turn: the call in progress may be the one that hangs.
    void endNow() override {
        if (!process_) return;
        process_->ended_ = true;
        process_->session_->endNow();
    }
    size_t close() override {
        if (!process_) return 0;
        {
            std::lock_guard<std::mutex> lock(process_->members_mutex_);
            process_->members_.erase(this);
        }
        process_.reset();  // the last device to leave ends the process
        return 0;
    }

private:
    template <typename Call>
    auto turn(Call &&call) -> decltype(call(std::declval<DriverSession &>())) {
        if (!process_) throw DriverFault("the device left its driver process");
        return process_->inTurn(&answer_, std::forward<Call>(call));
    }

    std::shared_ptr<SharedDriverProcess> process_;
    const Answer answer_;
    const Lost lost_;
};

void SharedDriverProcess::tellOthers(const Answer *failed, const std::string &why) {
    // Under members_mutex_, so that no member leaves (and is freed) while it
    // is told; a member's `lost` only notes it.
    std::lock_guard<std::mutex> lock(members_mutex_);
    for (const Member *member : members_) {
        if (member->answer() != failed) {
            member->lost("the driver process it shares with other devices ended: " + why);
        }
    }
}

std::unique_ptr<DriverSession> SharedDriverProcess::member(std::shared_ptr<SharedDriverProcess> process, Answer answer,
                                                           Lost lost) {
    return std::make_unique<Member>(std::move(process), std::move(answer), std::move(lost));
}

std::unique_ptr<DriverSession> DriverProcessShare::join(const std::string &driverPath, const SessionOptions &options,
                                                        SharedDriverProcess::Answer answer, SharedDriverProcess::Lost lost) {
    std::lock_guard<std::mutex> lock(opening_);
    std::shared_ptr<SharedDriverProcess> process = current_.lock();
    if (!process || process->ended()) {
        process = std::make_shared<SharedDriverProcess>(driverPath, options);
        current_ = process;
    }
    return SharedDriverProcess::member(std::move(process), std::move(answer), std::move(lost));
}

}  // namespace pddll::host::devices
