#include "host_fixture.h"

#include <cstdlib>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace pddll::test {

namespace {
std::string executableDirectory() {
    char path[4096] = "";
#if defined(_WIN32)
    const DWORD length = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string text(path, length);
    return text.substr(0, text.find_last_of("\\/"));
#else
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
    std::string text(path, length > 0 ? static_cast<size_t>(length) : 0);
    return text.substr(0, text.find_last_of('/'));
#endif
}
}  // namespace

std::string driverPath() {
    if (const char *path = std::getenv("PDDLL_DRIVER"); path != nullptr && *path != '\0') return path;
    return executableDirectory() + "/" PDDLL_DRIVER_FILE;
}

const DriverApi &driver() {
    static host::DriverLibrary library(driverPath());
    static const DriverApi api = DriverApi::resolve(library);
    return api;
}

}  // namespace pddll::test
