// The C runtimes' fflush(NULL): the driver process's own C library on
// POSIX, each C runtime DLL loaded into the process on Windows.
#include "ptzhost-driver/runtime_flush.h"

#include <cstdio>

#if defined(_WIN32)
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cwctype>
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
// MinGW or Visual C++ imports.
constexpr const char *kCRuntimes[] = {
    "msvcrt.dll",   "ucrtbase.dll",  "ucrtbased.dll", "api-ms-win-crt-stdio-l1-1-0.dll",
    "msvcr70.dll",  "msvcr71.dll",   "msvcr80.dll",   "msvcr90.dll",
    "msvcr100.dll", "msvcr110.dll",  "msvcr120.dll",  "msvcr90d.dll",
    "msvcr100d.dll", "msvcr110d.dll", "msvcr120d.dll"};

bool isCRuntime(const UNICODE_STRING &path) {
    const size_t length = path.Length / sizeof(WCHAR);
    size_t start = length;
    while (start > 0 && path.Buffer[start - 1] != L'\\' && path.Buffer[start - 1] != L'/') --start;
    for (const char *name : kCRuntimes) {
        size_t i = 0;
        while (start + i < length && name[i] != '\0' &&
               std::towlower(path.Buffer[start + i]) == static_cast<wchar_t>(name[i])) {
            ++i;
        }
        if (start + i == length && name[i] == '\0') return true;
    }
    return false;
}

using LockLoaderFn = LONG(NTAPI *)(ULONG flags, ULONG *disposition, ULONG_PTR *cookie);
using UnlockLoaderFn = LONG(NTAPI *)(ULONG flags, ULONG_PTR cookie);
using CurrentPebFn = PEB *(NTAPI *)();

// The loader's own functions for reading its list of modules.
struct LoaderList {
    LockLoaderFn lock = nullptr;
    UnlockLoaderFn unlock = nullptr;
    CurrentPebFn peb = nullptr;
};

const LoaderList &loaderList() {
    static const LoaderList found = [] {
        const HMODULE ntdll = GetModuleHandleA("ntdll.dll");
        LoaderList list;
        list.lock = reinterpret_cast<LockLoaderFn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "LdrLockLoaderLock")));
        list.unlock =
            reinterpret_cast<UnlockLoaderFn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
        list.peb = reinterpret_cast<CurrentPebFn>(reinterpret_cast<void *>(GetProcAddress(ntdll, "RtlGetCurrentPeb")));
        return list;
    }();
    return found;
}

// The C runtime modules loaded into this process, read from the loader's own
// list of modules under its lock. Not GetModuleHandle for each name: under
// Wine a name that is not loaded is looked for on the DLL search path, about
// 0.7 ms each, 10 ms for the list on every load of the driver; nor a module
// snapshot or EnumProcessModules, a server round trip per module.
std::vector<HMODULE> loadedCRuntimes() {
    std::vector<HMODULE> found;
    const LoaderList &loader = loaderList();
    ULONG_PTR cookie = 0;
    if (loader.lock == nullptr || loader.unlock == nullptr || loader.peb == nullptr || loader.lock(0, nullptr, &cookie) < 0) {
        for (const char *name : kCRuntimes) {
            if (const HMODULE module = GetModuleHandleA(name)) found.push_back(module);
        }
        return found;
    }
    const LIST_ENTRY *modules = &loader.peb()->Ldr->InMemoryOrderModuleList;
    for (const LIST_ENTRY *link = modules->Flink; link != modules; link = link->Flink) {
        const auto *module = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
        if (isCRuntime(module->FullDllName)) found.push_back(static_cast<HMODULE>(module->DllBase));
    }
    loader.unlock(0, cookie);
    return found;
}

}  // namespace

void findDriverRuntimes() {
    std::vector<FlushFn> found;
    for (const HMODULE module : loadedCRuntimes()) {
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
