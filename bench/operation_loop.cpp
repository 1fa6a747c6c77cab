#include "operation_loop.h"

#include <cstdio>

namespace bench {

// Outside the optimiser's sight, so no call is folded away.
int32_t PDDLL_CALLBACK noOpSendData(void *, const char *bytes, int32_t count) {
    asm volatile("" : : "r"(bytes), "r"(count) : "memory");
    return 0;
}
int32_t PDDLL_CALLBACK noOpSetParameter(void *, const char *name, const char *value) {
    asm volatile("" : : "r"(name), "r"(value) : "memory");
    return 0;
}

namespace {

using pddll::host::DriverApi;

// Mostly three-digit arguments, as presets and moves usually are: a counter
// that runs 100..999 and starts again, cheap beside what is measured.
struct ThreeDigits {
    int32_t value = 99;
    int32_t next() { return value = value == 999 ? 100 : value + 1; }
};

void floorLoop(const DriverApi &, pddll_instance *, uint64_t count) {
    static const char kPrebuilt[9] = {'g', 'o', 't', 'o', '-', '1', '2', '3', '\0'};
    pddll_sendDataCallback volatile callback = &noOpSendData;
    void *volatile context = nullptr;
    ThreeDigits argument;  // the same loop as the commands', argument and all
    for (uint64_t i = 0; i < count; ++i) {
        asm volatile("" : : "r"(argument.next()));
        callback(context, kPrebuilt, 9);
    }
}

// For scale: what printf-style formatting of the same bytes costs in the same
// loop, sent to the same callback.
void printfExecuteLoop(const DriverApi &, pddll_instance *, uint64_t count) {
    pddll_sendDataCallback volatile callback = &noOpSendData;
    ThreeDigits argument;
    for (uint64_t i = 0; i < count; ++i) {
        char buffer[16];
        std::snprintf(buffer, sizeof buffer, "goto-%3d", static_cast<int>(argument.next()));
        callback(nullptr, buffer, 9);
    }
}

void printfMoveLoop(const DriverApi &, pddll_instance *, uint64_t count) {
    pddll_sendDataCallback volatile callback = &noOpSendData;
    ThreeDigits pan, tilt{500}, zoom{900};
    for (uint64_t i = 0; i < count; ++i) {
        char buffer[40];
        const int length = std::snprintf(buffer, sizeof buffer, "m-%3d.%3d.%3d", static_cast<int>(pan.next()),
                                         static_cast<int>(tilt.next()), static_cast<int>(zoom.next()));
        callback(nullptr, buffer, length);
    }
}

template <int32_t Command>
void executeLoop(const DriverApi &api, pddll_instance *instance, uint64_t count) {
    ThreeDigits argument;
    for (uint64_t i = 0; i < count; ++i) api.execute(instance, Command, argument.next());
}

void moveShortLoop(const DriverApi &api, pddll_instance *instance, uint64_t count) {
    ThreeDigits pan, tilt{500}, zoom{900};
    for (uint64_t i = 0; i < count; ++i) api.movePtz(instance, pan.next(), tilt.next(), zoom.next());
}

void moveLongLoop(const DriverApi &api, pddll_instance *instance, uint64_t count) {
    ThreeDigits low;
    for (uint64_t i = 0; i < count; ++i) {
        const int32_t v = -1000000000 - low.next();  // eleven characters each
        api.movePtz(instance, v, v, v);
    }
}

template <const char *Name, const char *Value>
void eventLoop(const DriverApi &api, pddll_instance *instance, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) api.handleEvent(instance, Name, Value);
}
constexpr char kAddress[] = "address", kOther[] = "Acceleration";
constexpr char kValid[] = "3", kOutOfRange[] = "123", kAny[] = "7";

void initReleaseLoop(const DriverApi &api, pddll_instance *, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) api.release(api.init(nullptr, 0, 0, &noOpSendData, &noOpSetParameter));
}

void modelListLoop(const DriverApi &api, pddll_instance *, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) asm volatile("" : : "r"(api.getModelList()) : "memory");
}
void capabilitiesLoop(const DriverApi &api, pddll_instance *, uint64_t count) {
    for (uint64_t i = 0; i < count; ++i) asm volatile("" : : "r"(api.getCapabilities()) : "memory");
}
void iconLoop(const DriverApi &api, pddll_instance *, uint64_t count) {
    int32_t size = 0;
    for (uint64_t i = 0; i < count; ++i) asm volatile("" : : "r"(api.getIcon(0, 0, &size)) : "memory");
}

}  // namespace

const std::vector<Operation> &operations() {
    static const std::vector<Operation> all = {
        {"floor", &floorLoop},
        {"execute-goto", &executeLoop<pddll_cmdGotoPreset>},
        {"execute-store", &executeLoop<pddll_cmdStorePreset>},
        {"execute-aux", &executeLoop<pddll_cmdAux>},
        {"move-short", &moveShortLoop},
        {"move-long", &moveLongLoop},
        {"event-address-valid", &eventLoop<kAddress, kValid>},
        {"event-address-corrected", &eventLoop<kAddress, kOutOfRange>},
        {"event-other", &eventLoop<kOther, kAny>},
        {"init-release", &initReleaseLoop},
        {"printf-execute", &printfExecuteLoop},
        {"printf-move", &printfMoveLoop},
        {"getModelList", &modelListLoop},
        {"getCapabilities", &capabilitiesLoop},
        {"getIcon", &iconLoop},
    };
    return all;
}

}  // namespace bench
