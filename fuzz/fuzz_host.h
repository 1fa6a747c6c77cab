// What both fuzz targets share: the driver loaded by path, one open instance,
// and callbacks that keep the last call they received.
#pragma once

#include "fuzz_expect.h"
#include "loader/driver_library.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace fuzz {

struct LastCallback {
    int sendData = 0;
    int setParameter = 0;
    void *context = nullptr;
    std::string bytes;
    const char *name = nullptr;
    std::string value;
};
inline LastCallback last;

inline constexpr int32_t kSendDataAnswer = 31;
inline constexpr int32_t kSetParameterAnswer = -31;
inline void *const kContext = reinterpret_cast<void *>(0xF022);

inline int32_t PDDLL_CALLBACK onSendData(void *context, const char *bytes, int32_t count) {
    ++last.sendData;
    last.context = context;
    last.bytes.assign(bytes, static_cast<size_t>(count > 0 ? count : 0));
    return kSendDataAnswer;
}
inline int32_t PDDLL_CALLBACK onSetParameter(void *context, const char *name, const char *value) {
    ++last.setParameter;
    last.context = context;
    last.name = name;
    last.value = value;
    return kSetParameterAnswer;
}

inline const pddll::host::DriverApi &api() {
    static pddll::host::DriverLibrary library(PDDLL_DRIVER_PATH);
    static const pddll::host::DriverApi resolved = pddll::host::DriverApi::resolve(library);
    return resolved;
}

inline pddll_instance *instance() {
    static pddll_instance *open = api().init(kContext, 0, 0, &onSendData, &onSetParameter);
    return open;
}

}  // namespace fuzz
