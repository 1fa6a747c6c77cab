// Loading a driver library by path and resolving its exports by plain name.
#include "loader/driver_library.h"

#include "loader/pe_image.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#include <sys/stat.h>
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

// Whether `path` names a file (not a folder) that is there.
bool isFile(const std::string &path) {
#if defined(_WIN32)
    const DWORD attributes = GetFileAttributesA(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
#else
    struct stat status;
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
#endif
}

// The system loaders look a bare file name up on their search path (and
// dlopen() never in the current folder), but a user who names a file that
// is in the current folder means that file.
std::string nameToOpen(const std::string &path) {
#if defined(_WIN32)
    const bool bare = path.find_first_of("/\\:") == std::string::npos;
    const char *here = ".\\";
#else
    const bool bare = path.find('/') == std::string::npos;
    const char *here = "./";
#endif
    return bare && isFile(path) ? here + path : path;
}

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
    handle_ = reinterpret_cast<void *>(LoadLibraryA(nameToOpen(path_).c_str()));
    if (handle_ == nullptr) {
        // "Module not found" names no module: the file's imports tell which.
        const bool moduleMissing = GetLastError() == ERROR_MOD_NOT_FOUND;
        const std::string why = lastError();
        throw DriverError("cannot load driver '" + path_ + "': " + why + (moduleMissing ? missingModuleAdvice(path_) : ""));
    }
#else
    // RTLD_LOCAL: a driver's own symbols must not satisfy anyone else's.
    handle_ = dlopen(nameToOpen(path_).c_str(), RTLD_NOW | RTLD_LOCAL);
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
