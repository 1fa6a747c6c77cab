#include "observe/convention_probe.h"

#if defined(_WIN32) && defined(__i386__)

#include "observe/convention_thunk.h"

#include <windows.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pddll::host {

namespace {

constexpr uint32_t kStdcallPop = 12;  // the three arguments of either callback

template <typename T>
uint32_t word(T *pointer) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pointer));
}

std::string hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

// A call as a host writes it: "pddll_execute(handle, 102, 7)".
std::string callText(const char *name, const std::vector<std::string> &arguments) {
    std::string text = std::string(name) + "(";
    for (size_t i = 0; i < arguments.size(); ++i) text += (i == 0 ? "" : ", ") + arguments[i];
    return text + ")";
}

// A fault in the probed call resumes the thunk as if the call had returned,
// with the fault noted; any other fault goes on to the filter before it.
DWORD probingThread = 0;
volatile uint32_t faultCode = 0;
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

LONG WINAPI resumeAfterFault(EXCEPTION_POINTERS *exception) {
    if (probeInCall != 0 && GetCurrentThreadId() == probingThread && exception != nullptr &&
        exception->ContextRecord != nullptr) {
        faultCode = exception->ExceptionRecord != nullptr ? exception->ExceptionRecord->ExceptionCode : 0xC0000025u;
        CONTEXT &context = *exception->ContextRecord;
        context.Eip = word(&probeResume);
        context.Esp = probeSavedEsp;
        context.Ebp = probeSavedEbp;
        context.EFlags &= ~0x400u;  // the direction flag, as the thunk expects it
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    return previousFilter != nullptr ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

class FaultsResumed {
public:
    FaultsResumed() {
        probingThread = GetCurrentThreadId();
        previousFilter = SetUnhandledExceptionFilter(&resumeAfterFault);
    }
    ~FaultsResumed() { SetUnhandledExceptionFilter(previousFilter); }
    FaultsResumed(const FaultsResumed &) = delete;
    FaultsResumed &operator=(const FaultsResumed &) = delete;
};

uint8_t callbacksMade(const ProbedCall &call) {
    return static_cast<uint8_t>((call.callbacks[0] > 0 ? 1 : 0) | (call.callbacks[1] > 0 ? 2 : 0));
}

// How soundly a call came back: 2 as cdecl; 1 with the stack where a
// stdcall callee leaves it; 0 faulted, or the stack anywhere else.
int soundness(const ProbedCall &call) {
    if (call.fault != 0) return 0;
    if (call.bytesRemoved == 0) return 2;
    return call.bytesRemoved == call.argumentBytes ? 1 : 0;
}

class Probe {
public:
    explicit Probe(const DriverLibrary &library) : library_(library) {}

    // Calls the export; its result, unless it is missing or faulted.
    std::optional<uint32_t> call(const char *exportName, const std::string &text, const std::vector<uint32_t> &args) {
        const void *fn = library_.symbol(exportName);
        if (fn == nullptr || stopped_ || report_.calls.size() == kMaxProbedCalls) return std::nullopt;
        ProbedCall call;
        call.exportName = exportName;
        call.call = text;
        call.argumentBytes = static_cast<int32_t>(4 * args.size());
        uint32_t result = run(fn, args, cdeclKinds_, call);
        // A call site of the other convention than the callback's shows once
        // the callback returns: a fault, or the stack out of place. Then the
        // callbacks it made are tried the other way round; the way that comes
        // back sounder is the driver's.
        const uint8_t made = callbacksMade(call);
        std::optional<ProbedCall> asCdecl;
        for (uint8_t flip = 1; soundness(call) < 2 && !asCdecl && flip <= 3; ++flip) {
            if ((flip & ~made) != 0) continue;
            ProbedCall retry = call;
            const auto kinds = static_cast<uint8_t>(cdeclKinds_ ^ flip);
            const uint32_t again = run(fn, args, kinds, retry);
            if (soundness(retry) <= soundness(call)) continue;
            if (soundness(call) == 1) {
                // Sound both ways: a driver that jumps to the callback in its
                // stead is a stdcall export with stdcall call sites, or a cdecl
                // export with cdecl ones, in the very same code. Its other
                // calls decide (finish()).
                asCdecl = retry;
            } else {
                cdeclKinds_ = kinds;
                call = retry;
                result = again;
            }
        }
        report_.calls.push_back(call);
        eitherWay_.push_back(asCdecl);
        // The stack's guard page is spent: another overflow would end the thread.
        stopped_ = call.fault == EXCEPTION_STACK_OVERFLOW;
        if (call.fault != 0) return std::nullopt;
        return result;
    }

    ConventionReport finish() {
        // An export that removed its arguments where no callback could have
        // done so for it is stdcall; otherwise, a call that was sound both
        // ways is taken as cdecl with cdecl call sites.
        std::set<std::string> stdcallExports;
        for (size_t i = 0; i < report_.calls.size(); ++i) {
            const ProbedCall &call = report_.calls[i];
            if (!eitherWay_[i] && soundness(call) == 1) stdcallExports.insert(call.exportName);
        }
        for (size_t i = 0; i < report_.calls.size(); ++i) {
            if (eitherWay_[i] && stdcallExports.count(report_.calls[i].exportName) == 0) {
                report_.calls[i] = *eitherWay_[i];
            }
        }
        report_.applies = true;
        for (const auto &call : report_.calls) {
            for (int kind = 0; kind < 2; ++kind) {
                report_.callbacks[kind].calls += call.callbacks[kind];
                if ((call.cdeclCallbacks >> kind & 1) != 0) report_.callbacks[kind].asStdcall = false;
            }
        }
        return std::move(report_);
    }

private:
    // One call, the callbacks of `cdeclKinds` removing no arguments.
    static uint32_t run(const void *fn, const std::vector<uint32_t> &args, uint8_t cdeclKinds, ProbedCall &call) {
        for (int kind = 0; kind < 2; ++kind) {
            probeCallbackCalls[kind] = 0;
            probeCallbackPops[kind] = (cdeclKinds >> kind & 1) != 0 ? 0 : kStdcallPop;
        }
        faultCode = 0;
        ProbeCallState state{};
        probeCall(fn, args.data(), static_cast<int32_t>(args.size()), &state);
        call.fault = faultCode;
        call.bytesRemoved = call.fault != 0 ? 0 : state.stackMoved;
        call.clobbered = call.fault != 0 ? 0 : static_cast<uint8_t>(state.clobbered);
        for (int kind = 0; kind < 2; ++kind) call.callbacks[kind] = static_cast<int32_t>(probeCallbackCalls[kind]);
        call.cdeclCallbacks = static_cast<uint8_t>(cdeclKinds & callbacksMade(call));
        return state.result;
    }

    const DriverLibrary &library_;
    uint8_t cdeclKinds_ = 0;  // the callbacks whose call sites proved cdecl so far
    bool stopped_ = false;
    ConventionReport report_;
    std::vector<std::optional<ProbedCall>> eitherWay_;  // per call: its cdecl reading, when sound both ways
};

}  // namespace

ConventionReport probeConventions(const DriverLibrary &library) {
    const FaultsResumed resumed;
    Probe probe(library);
    for (int round = 0; round < 2; ++round) {
        probe.call("pddll_getModelList", "pddll_getModelList()", {});
        probe.call("pddll_getCapabilities", "pddll_getCapabilities()", {});
    }
    int32_t size = 0;
    probe.call("pddll_getIcon", "pddll_getIcon(0, 0, &size)", {0, 0, word(&size)});
    probe.call("pddll_getIcon", "pddll_getIcon(1, 3, &size)", {1, 3, word(&size)});

    // Two instances, each given every command with two sets of arguments.
    struct Commands {
        int32_t command, argument, pan, tilt, zoom;
        const char *name, *value;
    };
    static const Commands kCommands[] = {{102, 7, 1, -2, 3, "address", "9"},
                                         {104, 1, -10, 20, 100, "ptzhost-event", "0"}};
    const uint32_t callbacks[] = {word(&probeSendData), word(&probeSetParameter)};
    for (const uint32_t context : {0x1111u, 0x2222u}) {
        const uint32_t initValue = context >> 8, notRead = context & 0xFF;
        const auto handle = probe.call("pddll_init",
                                       callText("pddll_init", {hex(context),
                                                               std::to_string(initValue), std::to_string(notRead),
                                                               "sendData", "setParameter"}),
                                       {context, initValue, notRead, callbacks[0], callbacks[1]});
        if (!handle || *handle == 0) continue;
        for (const Commands &c : kCommands) {
            probe.call("pddll_execute",
                       callText("pddll_execute", {"handle", std::to_string(c.command), std::to_string(c.argument)}),
                       {*handle, static_cast<uint32_t>(c.command), static_cast<uint32_t>(c.argument)});
            probe.call("pddll_movePtz",
                       callText("pddll_movePtz", {"handle", std::to_string(c.pan), std::to_string(c.tilt),
                                                  std::to_string(c.zoom)}),
                       {*handle, static_cast<uint32_t>(c.pan), static_cast<uint32_t>(c.tilt),
                        static_cast<uint32_t>(c.zoom)});
            probe.call("pddll_handleEvent",
                       callText("pddll_handleEvent",
                                {"handle", "\"" + std::string(c.name) + "\"", "\"" + std::string(c.value) + "\""}),
                       {*handle, word(c.name), word(c.value)});
        }
        probe.call("pddll_release", "pddll_release(handle)", {*handle});
    }
    return probe.finish();
}

}  // namespace pddll::host

#else

namespace pddll::host {

ConventionReport probeConventions(const DriverLibrary &) { return {}; }

}  // namespace pddll::host

#endif
