// A loaded driver whose every call is observed: the results, the memory it
// points at (read with bounds), and each callback it makes, with its thread
// and time. The driver process serves calls with it; the in-process path
// uses it directly, one for each session, so several may observe one driver
// library in one process, called from several threads at once. The
// callbacks they hand the driver are plain functions, the same for all: a
// callback reaches the one whose call is on the thread it comes on (see
// observed_driver.cpp for those that come from no call).
#pragma once

#include "loader/driver_library.h"
#include "observe/observations.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pddll::host {

class ObservedDriver {
public:
    // Gives each callback's result, and passes on every callback event. A
    // late event (no call in progress) is passed on too; its answer is unused.
    using Answer = std::function<int32_t(const CallbackEvent &)>;

    // Loads the driver; throws DriverError when it cannot be loaded.
    ObservedDriver(const std::string &path, Answer answer);
    ~ObservedDriver();
    ObservedDriver(const ObservedDriver &) = delete;
    ObservedDriver &operator=(const ObservedDriver &) = delete;

    // The eight exports: found or not, and whether each is code.
    std::vector<ExportReport> exports() const;

    // Each call throws DriverError when its export is missing.
    ModelListReport modelList();
    TextRead capabilities();
    IconReport icon(int64_t notRead1, int64_t notRead2);
    CallResult init(uint64_t hostContext, int64_t initValue, int64_t notRead, int sink);
    CallResult release(uint64_t handle);
    CallResult execute(uint64_t handle, int32_t command, int32_t argument);
    CallResult movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom);
    CallResult handleEvent(uint64_t handle, const std::optional<std::string> &name,
                           const std::optional<std::string> &value);

    // Each call on a thread of its own, all let go at once; a callback is
    // told apart by the thread it runs on, and gets 0 (its answer is not
    // asked of the host: the host's answer runs on one thread).
    ConcurrentReport callAtOnce(const std::vector<ConcurrentCall> &calls);

    // The loaded library itself, for the calling-convention probe, which
    // calls the exports its own way.
    const DriverLibrary &library() const { return library_; }

    // The callbacks' way in, once they know whose they are; not for other use.
    int32_t callback(CallbackEvent event, const void *nameAddress);

    struct BatchCall;  // one call of callAtOnce's, as it is made


private:
    template <typename Fn>
    Fn exported(const char *name) const;
    template <typename Call>
    CallResult observe(Call call);
    void callOnce(const ConcurrentCall &call, BatchCall &record);

    DriverLibrary library_;
    // The exports' addresses, in kExportNames' order (null where missing):
    // looked up once at load, not on every call.
    std::array<void *, kExportNames.size()> addresses_{};
    Answer answer_;
    std::mutex state_;  // held while a callback of a call is being answered
    bool inCall_ = false;
    std::thread::id caller_;
    std::chrono::steady_clock::time_point started_;
    const char *hostName_ = nullptr;  // the name text of the pddll_handleEvent in progress
    std::vector<CallbackEvent> callbacks_;
    // While a batch runs: its callbacks that came on none of its threads.
    std::atomic<bool> inBatch_{false};
    std::vector<CallbackEvent> strays_;  // under state_
};

}  // namespace pddll::host
