// Loading a driver library by path and resolving its exports by plain name,
// as any host of the driver interface does.
#pragma once

#include "pddll.h"

#include <array>
#include <stdexcept>
#include <string>

namespace pddll::host {

// The eight exports, in the order hosts usually meet them.
inline constexpr std::array<const char *, 8> kExportNames = {
    "pddll_getModelList", "pddll_getCapabilities", "pddll_getIcon", "pddll_init",
    "pddll_release",      "pddll_execute",         "pddll_movePtz", "pddll_handleEvent"};

// A driver that cannot be loaded, or lacks an export. The message names the
// path and, for a missing export, the name.
class DriverError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A loaded driver library; unloaded on destruction.
class DriverLibrary {
public:
    explicit DriverLibrary(std::string path);  // throws DriverError
    ~DriverLibrary();
    DriverLibrary(const DriverLibrary &) = delete;
    DriverLibrary &operator=(const DriverLibrary &) = delete;

    // The address exported under exactly this name, or nullptr.
    void *symbol(const char *name) const;
    const std::string &path() const { return path_; }

private:
    std::string path_;
    void *handle_;
};

// The eight exports of a driver, resolved.
struct DriverApi {
    pddll_getModelListFn getModelList;
    pddll_getCapabilitiesFn getCapabilities;
    pddll_getIconFn getIcon;
    pddll_initFn init;
    pddll_releaseFn release;
    pddll_executeFn execute;
    pddll_movePtzFn movePtz;
    pddll_handleEventFn handleEvent;

    // Throws DriverError naming the first export that does not resolve.
    static DriverApi resolve(const DriverLibrary &library);
};

}  // namespace pddll::host
