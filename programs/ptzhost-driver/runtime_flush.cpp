// The C runtimes' fflush(NULL): the driver process's own C library on
// POSIX, each C runtime DLL loaded into the process on Windows.
#include "ptzhost-driver/runtime_flush.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#include <tlhelp32.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string>
#include <vector>
#endif

namespace pddll::host {

#if defined(_WIN32)

namespace {

using FlushFn = int(__cdecl *)(FILE *);

std::mutex runtimesMutex;
std::vector<FlushFn> runtimes;  // under runtimesMutex

// Whether a module of this name is a C runtime with buffered streams of
// its own (a DLL built by MinGW or Visual C++ imports one of these).
bool isCRuntime(std::string name) {
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name == "msvcrt.dll" || name == "ucrtbase.dll" || name == "ucrtbased.dll" ||
           name.rfind("api-ms-win-crt-stdio-", 0) == 0 || (name.rfind("msvcr", 0) == 0 && name.size() > 9);
}

}  // namespace

void findDriverRuntimes() {
    std::vector<FlushFn> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, GetCurrentProcessId());
    if (snapshot != INVALID_HANDLE_VALUE) {
        MODULEENTRY32 module{};
        module.dwSize = sizeof module;
        for (BOOL more = Module32First(snapshot, &module); more; more = Module32Next(snapshot, &module)) {
            if (!isCRuntime(module.szModule)) continue;
            const auto flush = reinterpret_cast<FlushFn>(
                reinterpret_cast<void *>(GetProcAddress(module.hModule, "fflush")));
            // An api-ms-win-crt forwarder resolves to ucrtbase's own: once.
            if (flush != nullptr && std::find(found.begin(), found.end(), flush) == found.end()) found.push_back(flush);
        }
        CloseHandle(snapshot);
    }
    const std::lock_guard<std::mutex> lock(runtimesMutex);
    runtimes = std::move(found);
}

void flushDriverRuntimes() {
    std::fflush(nullptr);  // this program's own msvcrt, found or not
    const std::lock_guard<std::mutex> lock(runtimesMutex);
    for (const FlushFn flush : runtimes) flush(nullptr);
}

#else

void findDriverRuntimes() {}

void flushDriverRuntimes() { std::fflush(nullptr); }

#endif

}  // namespace pddll::host
