// The C runtimes' fflush(NULL): the driver process's own C library on
// POSIX, each C runtime DLL loaded into the process on Windows.
#include "ptzhost-driver/runtime_flush.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>

#include <algorithm>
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

// The C runtimes with buffered streams of their own that a DLL built by
// MinGW or Visual C++ imports. Looked up by name in this process's loaded
// modules (no module snapshot: under Wine that is a server round trip on
// every load of the driver).
constexpr const char *kCRuntimes[] = {
    "msvcrt.dll",   "ucrtbase.dll",  "ucrtbased.dll", "api-ms-win-crt-stdio-l1-1-0.dll",
    "msvcr70.dll",  "msvcr71.dll",   "msvcr80.dll",   "msvcr90.dll",
    "msvcr100.dll", "msvcr110.dll",  "msvcr120.dll",  "msvcr90d.dll",
    "msvcr100d.dll", "msvcr110d.dll", "msvcr120d.dll"};

}  // namespace

void findDriverRuntimes() {
    std::vector<FlushFn> found;
    for (const char *name : kCRuntimes) {
        const HMODULE module = GetModuleHandleA(name);
        if (module == nullptr) continue;
        const auto flush = reinterpret_cast<FlushFn>(reinterpret_cast<void *>(GetProcAddress(module, "fflush")));
        // The api-ms-win-crt forwarder resolves to ucrtbase's own: once.
        if (flush != nullptr && std::find(found.begin(), found.end(), flush) == found.end()) found.push_back(flush);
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
