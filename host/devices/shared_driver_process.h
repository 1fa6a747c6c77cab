// One driver process that holds the instances of several devices (serve
// --devices-per-driver-process): its calls made one at a time, each callback
// answered by the device whose call it is, and each device's view of it a
// DriverSession of its own.
#pragma once

#include "session/driver_session.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace pddll::host::devices {

// A driver process performs one request at a time, and a driver's callback
// belongs to the call in progress: the devices sharing a process take turns
// at it, and the answer function of the device whose turn it is answers its
// callbacks. A fault of the process (a crash, a hang ended by the call
// timeout) ends it for every device on it: the others are told at once
// (their `lost`), their later calls throw the fault again, and a device that
// opens afterwards gets a fresh process.
class SharedDriverProcess {
public:
    using Answer = std::function<int32_t(const CallbackEvent &)>;
    using Lost = std::function<void(const std::string &why)>;

    // Loads the driver in a new driver process (throws what
    // openDriverSession throws).
    SharedDriverProcess(const std::string &driverPath, SessionOptions options);
    ~SharedDriverProcess();

    // Whether the process ended by a fault or by endNow(): nothing more is
    // called in it, and devices that open now need another.
    bool ended() const { return ended_; }

    // A device's view: calls made in turn, callbacks answered by `answer`,
    // `lost` told (from the thread of the call that failed) when another
    // device's call ends the process; closing or destroying it leaves the
    // process (the last to leave ends it).
    static std::unique_ptr<DriverSession> member(std::shared_ptr<SharedDriverProcess> process, Answer answer, Lost lost);

private:
    class Member;

    // Makes `call` on the session while no other device's call is in
    // progress, with `answer` answering its callbacks. A DriverFault ends
    // the process for every device.
    template <typename Call>
    auto inTurn(const Answer *answer, Call &&call) -> decltype(call(std::declval<DriverSession &>()));
    // Tells every device but the failed call's own that the process ended.
    void tellOthers(const Answer *failed, const std::string &why);

    std::unique_ptr<DriverSession> session_;
    std::mutex turn_;                        // one call at a time
    const Answer *answering_ = nullptr;      // whose call is in progress; under turn_
    std::atomic<bool> ended_{false};
    std::mutex members_mutex_;
    std::set<Member *> members_;
};

// The devices that share driver processes one after another (devices 1-4,
// with 4 a process): the process they use now, started by the first of them
// to open and again by the first to open after it ended.
class DriverProcessShare {
public:
    std::unique_ptr<DriverSession> join(const std::string &driverPath, const SessionOptions &options,
                                        SharedDriverProcess::Answer answer, SharedDriverProcess::Lost lost);

private:
    std::mutex opening_;  // one of the devices starts the process; the others wait for it
    std::weak_ptr<SharedDriverProcess> current_;
};

}  // namespace pddll::host::devices
