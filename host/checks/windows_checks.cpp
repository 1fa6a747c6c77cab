// The checks only a Windows DLL has: its calling conventions, and an image a
// host's machine can load (system DLLs only, the eight exports and no more).
#include "checks/check_bodies.h"

#include "checks/check_support.h"
#include "loader/driver_library.h"
#include "loader/pe_image.h"
#include "session/exception_names.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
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

std::string notAWindowsDll(const DriverFile &file) { return file.isPe ? "" : "not a Windows DLL"; }

Outcome win32Image(const DriverFile &file) {
    const pddll::host::PeImage &image = file.image;
    // Exports beyond the eight, leaving out the decorated forms of the
    // eight, which `exports` reports.
    std::set<std::string> expected(pddll::host::kExportNames.begin(), pddll::host::kExportNames.end());
    for (const char *name : pddll::host::kExportNames) {
        for (const std::string &form : pddll::host::decoratedFormsOf(image, name)) expected.insert(form);
    }
    std::vector<std::string> extra;
    for (const pddll::host::PeExport &entry : image.exports) {
        if (expected.count(entry.name) == 0) addOnce(extra, entry.name);
    }
    const std::string extraText =
        extra.empty() ? "" : "exports " + listed(extra) + " besides the eight: list only the eight in the .def file";
    if (const std::vector<std::string> foreign = pddll::host::nonSystemImports(image); !foreign.empty()) {
        return {Status::fail, "imports " + listed(foreign) +
                                  (foreign.size() == 1 ? ", which is not a system DLL" : ", which are not system DLLs") +
                                  " and need not be on a host's machine: " + pddll::host::kStaticRuntimeAdvice +
                                  (extraText.empty() ? "" : "; and " + extraText)};
    }
    if (!extra.empty()) return {Status::warn, extraText};
    return {Status::pass, "the eight exports, and only system DLLs imported (" + listed(image.imports) + ")"};
}

}  // namespace pddll::host::checks
