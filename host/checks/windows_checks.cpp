// The checks only a 32-bit Windows driver has: its calling conventions.
#include "checks/check_bodies.h"

#include "checks/check_support.h"
#include "session/exception_names.h"

#include <set>
#include <string>
#include <vector>

namespace pddll::host::checks {

namespace {

// "EBX", "EBX and ESI", "EBX, ESI and EDI".
std::string registerNames(uint8_t clobbered) {
    static const char *const kNames[] = {"EBX", "ESI", "EDI", "EBP"};
    std::vector<std::string> names;
    for (int i = 0; i < 4; ++i) {
        if ((clobbered >> i & 1) != 0) names.push_back(kNames[i]);
    }
    return listed(names);
}

}  // namespace

std::string notA32BitWindowsDriver(const DriverFile &file) {
    if (file.isPe && file.image.machine == pddll::host::PeMachine::i386) return "";
    return "not a 32-bit Windows driver";
}

Outcome callingConvention(DriverSession &driver) {
    ConventionReport report;
    try {
        report = driver.conventions();
    } catch (const pddll::host::DriverFault &fault) {
        // A driver that hangs or exits in a call does so in every check that
        // makes the call, and each names it there.
        return {Status::fail, fault.what(), false};
    }
    // A DLL loaded where no probe runs (in-process, say) cannot be judged.
    if (!report.applies) return {Status::skip, "the calling conventions cannot be probed in this session"};
    // Each kind of fault once, naming the exports that have it, in the order
    // the probe met them.
    std::vector<std::string> cdeclCallers[2], stdcallExports, stdcallBytes, problems, crashes;
    std::set<std::string> probed;
    for (const auto &call : report.calls) {
        probed.insert(call.exportName);
        for (int kind = 0; kind < 2; ++kind) {
            if ((call.cdeclCallbacks >> kind & 1) != 0) addOnce(cdeclCallers[kind], call.exportName);
        }
        if (call.fault != 0) {
            addOnce(crashes, call.call + " crashed with " + pddll::host::exceptionText(call.fault));
        } else if (call.bytesRemoved == call.argumentBytes && call.bytesRemoved != 0) {
            if (std::find(stdcallExports.begin(), stdcallExports.end(), call.exportName) == stdcallExports.end()) {
                stdcallExports.push_back(call.exportName);
                stdcallBytes.push_back(std::to_string(call.bytesRemoved));
            }
        } else if (call.bytesRemoved != 0) {
            addOnce(problems, call.call + " moved the stack pointer by " + std::to_string(call.bytesRemoved) +
                                  " bytes, given " + plural(static_cast<size_t>(call.argumentBytes), "byte") +
                                  " of arguments: exports must be cdecl and leave the stack as they found it");
        }
        if (call.clobbered != 0) {
            addOnce(problems, call.exportName + " changed " + registerNames(call.clobbered) +
                                  ", which a callee must preserve");
        }
    }
    std::vector<std::string> reasons;
    for (const CallbackKind kind : {CallbackKind::sendData, CallbackKind::setParameter}) {
        const auto &callers = cdeclCallers[static_cast<int>(kind)];
        if (callers.empty()) continue;
        reasons.push_back(listed(callers) + " called " + kindName(kind) +
                          " as cdecl: callbacks are stdcall (PDDLL_CALLBACK)");
    }
    if (stdcallExports.size() == 1) {
        reasons.push_back(stdcallExports[0] + " removed " + stdcallBytes[0] +
                          " bytes of arguments: it is stdcall; exports must be cdecl");
    } else if (!stdcallExports.empty()) {
        reasons.push_back(listed(stdcallExports) + " removed their arguments (" + listed(stdcallBytes) +
                          " bytes): they are stdcall; exports must be cdecl");
    }
    reasons.insert(reasons.end(), problems.begin(), problems.end());
    // A crash alone is no finding on the conventions: the checks that make
    // the call meet it too and name it, so they still run.
    const bool conventionsWrong = !reasons.empty();
    reasons.insert(reasons.end(), crashes.begin(), crashes.end());
    if (!reasons.empty()) {
        std::string reason;
        for (const auto &clause : reasons) reason += (reason.empty() ? "" : "; ") + clause;
        return {Status::fail, reason, conventionsWrong};
    }
    std::string callbacks;
    for (const CallbackKind kind : {CallbackKind::sendData, CallbackKind::setParameter}) {
        const auto &callback = report.callbacks[static_cast<int>(kind)];
        callbacks += std::string(callbacks.empty() ? "" : ", ") + kindName(kind) +
                     (callback.calls > 0 ? " called as stdcall" : " not called");
    }
    return {Status::pass, plural(probed.size(), "export") + " cdecl over " + plural(report.calls.size(), "call") +
                              ", EBX, ESI, EDI and EBP kept; " + callbacks};
}

}  // namespace pddll::host::checks
