// A host's view of one loaded driver: the calls of the interface, each
// returning what was observed. By default the driver runs in a driver
// process of its own (ptzhost-driver), so that a driver that crashes, hangs,
// exits or prints is reported as such and the host goes on; in-process, for
// a debugger, it runs in the host itself.
#pragma once

#include "observe/convention_report.h"
#include "loader/driver_library.h"  // DriverError
#include "observe/observations.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pddll::host {

// The driver failed during a call: crashed, hung, exited, ended its thread,
// or broke the protocol. The message names the call first:
// "pddll_execute(handle, 102, 5): crashed with SIGSEGV (Segmentation fault)".
// Once thrown, every later call of the session throws it again.
class DriverFault : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct SessionOptions {
    bool inProcess = false;
    // Each call may take this long; the session as a whole until `deadline`.
    double callTimeoutSeconds = 10;
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // The driver process's command line before its own arguments, e.g.
    // {"/usr/bin/ptzhost-driver"}; empty: found beside this program, or
    // named by $PTZHOST_DRIVER_PROCESS.
    std::vector<std::string> launcher;
    // The launcher runs a Windows driver process under Wine, which is given
    // the driver's path as Wine names it (Z:\...).
    bool underWine = false;
    unsigned memoryLimitMiB = 2048;
    // The result each callback of the driver gets; by default 0.
    std::function<int32_t(const CallbackEvent &)> answer;
};

class DriverSession {
public:
    static constexpr size_t kKeptLateCallbacks = 64;
    static constexpr size_t kKeptOutputBytes = 4096;

    virtual ~DriverSession() = default;

    // The driver file's path, as the session was opened with it.
    virtual const std::string &driverPath() const = 0;
    // Found and code, for each of the eight exports.
    virtual const std::vector<ExportReport> &exports() const = 0;

    virtual ModelListReport modelList() = 0;
    virtual TextRead capabilities() = 0;
    virtual IconReport icon(int64_t notRead1 = 0, int64_t notRead2 = 0) = 0;
    virtual CallResult init(uint64_t hostContext, int64_t initValue = 0, int64_t notRead = 0, int sink = 0) = 0;
    virtual CallResult release(uint64_t handle) = 0;
    virtual CallResult execute(uint64_t handle, int32_t command, int32_t argument) = 0;
    virtual CallResult movePtz(uint64_t handle, int32_t pan, int32_t tilt, int32_t zoom) = 0;
    virtual CallResult handleEvent(uint64_t handle, const std::optional<std::string> &name,
                                   const std::optional<std::string> &value) = 0;

    // Each call made on a thread of its own, all at once; the callbacks are
    // told apart by thread and get 0.
    virtual ConcurrentReport callAtOnce(const std::vector<ConcurrentCall> &calls) = 0;

    // Every export called as a cdecl caller calls it, through a thunk that
    // watches the stack pointer and the callee-saved registers, and how the
    // driver calls the callbacks. Only a 32-bit Windows driver has these
    // conventions: a session that cannot probe them says they do not apply.
    virtual ConventionReport conventions() { return {}; }

    // Waits, then returns the callbacks that arrived with no call in progress
    // (the first kKeptLateCallbacks of them since the last settle()).
    virtual std::vector<CallbackEvent> settle(std::chrono::milliseconds wait) = 0;
    // What the driver wrote to its standard output and error so far
    // (driver process only): its first kKeptOutputBytes, and how many bytes in all.
    virtual std::string output(size_t &total) = 0;
    // What the driver wrote since the last take, at most kKeptOutputBytes of
    // its latest bytes; `dropped`: how many bytes before those were not kept.
    // From the calling thread of the session's calls, between them.
    virtual std::string takeOutput(size_t &dropped) {
        dropped = 0;
        return {};
    }

    // Callbacks that were no call's: made after their call had returned
    // (late), or during a call from a thread other than the one it was made
    // on. The driver's fault: none of them is passed to the answer function
    // (so no device gets their bytes), and they are kept for settle() only
    // up to a bound. Counters, readable from any thread.
    struct StrayCallbacks {
        uint64_t late = 0;          // after their call had returned
        uint64_t otherThread = 0;   // during a call, from another thread
        uint64_t bytes = 0;         // the sendData bytes they carried, in all
        uint64_t dropped = 0;       // late ones beyond what is kept for settle()
    };
    virtual StrayCallbacks strayCallbacks() const { return {}; }

    // Kills the driver process and its process group at once, from any
    // thread: a call in progress on another thread then returns at once
    // with a DriverFault ("ended by the host"), as does every later call.
    // For a host that is ending and cannot wait for a driver that hangs;
    // close() afterwards still reaps it. Safe to call more than once. A
    // driver in-process cannot be ended so: there it does nothing.
    virtual void endNow() {}
    // Ends the driver process; then, how many processes the driver had left
    // behind (they are ended too). Safe to call more than once.
    virtual size_t close() = 0;

    // Unloads the driver and loads it again in the same driver process, as
    // a host that restarts would, so that its globals start afresh, with
    // each call bounded by `deadline` from now on. false: this session
    // cannot (in-process, or its process is gone after a fault); open
    // another. Throws what opening a session throws when loading fails.
    virtual bool reload(std::optional<std::chrono::steady_clock::time_point> deadline) {
        (void)deadline;
        return false;
    }
};

// Loads the driver. Throws DriverError when it cannot be loaded or the
// driver process cannot be started, DriverFault when loading crashes or hangs.
std::unique_ptr<DriverSession> openDriverSession(const std::string &driverPath, const SessionOptions &options);

// Throws DriverError unless each named export is there, as code: a host
// calls nothing else.
void requireCode(const DriverSession &driver, const std::vector<std::string> &names);

// Each call as a host would write it, for messages: `pddll_execute(handle, 102, 5)`.
namespace calls {
std::string getIcon(int64_t notRead1, int64_t notRead2);
std::string init(uint64_t hostContext, int64_t initValue, int64_t notRead);
std::string execute(int32_t command, int32_t argument);
std::string movePtz(int32_t pan, int32_t tilt, int32_t zoom);
std::string handleEvent(const std::optional<std::string> &name, const std::optional<std::string> &value);
std::string callAtOnce(size_t count);  // "4 calls on as many threads at once"
inline constexpr const char *kLoad = "loading the driver";
inline constexpr const char *kGetModelList = "pddll_getModelList()";
inline constexpr const char *kGetCapabilities = "pddll_getCapabilities()";
inline constexpr const char *kRelease = "pddll_release(handle)";
inline constexpr const char *kConventions = "probing the calling conventions";
}  // namespace calls

}  // namespace pddll::host
