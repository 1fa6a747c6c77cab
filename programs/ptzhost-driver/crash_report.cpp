// Reporting the crash of a driver (Windows) to the host before the process ends.
#include "ptzhost-driver/crash_report.h"
#include "protocol/messages.h"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace pddll::host {

#if defined(_WIN32)

namespace {

HostChannel *reportTo = nullptr;

// Runs on the faulting thread, perhaps with little stack left: no heap, no
// locks, one frame built in place.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS *exception) {
    const DWORD code = exception != nullptr && exception->ExceptionRecord != nullptr
                           ? exception->ExceptionRecord->ExceptionCode
                           : 0xC0000025u;
    auto frame = protocol::encodeInPlace<16>(protocol::CrashedReply{code});
    const size_t size = frame.finish();
    if (reportTo != nullptr && size > 0) reportTo->sendLast(frame.data(), size);
    TerminateProcess(GetCurrentProcess(), code);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

void reportCrashes(HostChannel &channel) {
    reportTo = &channel;
    // No dialog for a crash, a missing DLL or a failed load: nobody sees it.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(&onUnhandledException);
}

void reserveStackForCrashReport() {
    ULONG reserve = 64 * 1024;
    SetThreadStackGuarantee(&reserve);
}

#else

void reportCrashes(HostChannel &) {}
void reserveStackForCrashReport() {}

#endif

}  // namespace pddll::host
