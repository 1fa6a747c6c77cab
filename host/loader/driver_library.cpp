#include "loader/driver_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace pddll::host {

namespace {

#if defined(_WIN32)
std::string lastError() {
    char text[256] = "";
    const DWORD code = GetLastError();
    FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0,
                   text, sizeof text, nullptr);
    std::string message = text;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return "error " + std::to_string(code) + (message.empty() ? "" : ": " + message);
}
#endif

template <typename Fn>
Fn lookUp(const DriverLibrary &library, const char *name) {
    void *address = library.symbol(name);
    if (address == nullptr) {
        throw DriverError("driver '" + library.path() + "' lacks the export '" + name + "'");
    }
    return reinterpret_cast<Fn>(address);
}

}  // namespace

DriverLibrary::DriverLibrary(std::string path) : path_(std::move(path)) {
#if defined(_WIN32)
    handle_ = reinterpret_cast<void *>(LoadLibraryA(path_.c_str()));
    if (handle_ == nullptr) throw DriverError("cannot load driver '" + path_ + "': " + lastError());
#else
    // RTLD_LOCAL: a driver's own symbols must not satisfy anyone else's.
    handle_ = dlopen(path_.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) throw DriverError("cannot load driver '" + path_ + "': " + dlerror());
#endif
}

DriverLibrary::~DriverLibrary() {
#if defined(_WIN32)
    FreeLibrary(reinterpret_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void *DriverLibrary::symbol(const char *name) const {
#if defined(_WIN32)
    return reinterpret_cast<void *>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

DriverApi DriverApi::resolve(const DriverLibrary &library) {
    return DriverApi{
        lookUp<pddll_getModelListFn>(library, "pddll_getModelList"),
        lookUp<pddll_getCapabilitiesFn>(library, "pddll_getCapabilities"),
        lookUp<pddll_getIconFn>(library, "pddll_getIcon"),
        lookUp<pddll_initFn>(library, "pddll_init"),
        lookUp<pddll_releaseFn>(library, "pddll_release"),
        lookUp<pddll_executeFn>(library, "pddll_execute"),
        lookUp<pddll_movePtzFn>(library, "pddll_movePtz"),
        lookUp<pddll_handleEventFn>(library, "pddll_handleEvent"),
    };
}

}  // namespace pddll::host
