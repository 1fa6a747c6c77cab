// A small driver of the interface with one deliberate fault, chosen when it
// is compiled (BROKEN_SENDS_TWICE, BROKEN_MOVING_DESCRIPTOR, BROKEN_CRASHES,
// BROKEN_HANGS, BROKEN_FOREIGN_THREAD). ptzhost's tests check that `check`
// names the fault and survives it.
#include "pddll.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

struct pddll_instance {
    void *hostContext;
    pddll_sendDataCallback sendData;
    pddll_setParameterCallback setParameter;
};

namespace {
const char *const kModels[] = {"Broken", nullptr};
const char kCapabilities[] =
    "<caps><presetRange>1-3</presetRange><aux name='A' index='1'></aux>"
    "<parameter name='address'>1</parameter></caps>";
// A 1x1 grey PNG: sound, so that only the planted fault fails a check.
const unsigned char kIcon[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00,
    0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00, 0x00, 0x3A, 0x7E, 0x9B, 0x55, 0x00,
    0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78, 0xDA, 0x63, 0x60, 0x00, 0x00, 0x00, 0x02, 0x00, 0x01,
    0xE5, 0x27, 0xDE, 0xFC, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

int32_t send(pddll_instance *instance, const char *text) {
    const auto length = static_cast<int32_t>(std::strlen(text));
#if defined(BROKEN_FOREIGN_THREAD)
    // Synchronous, but from a thread the host did not call on.
    int32_t result = 0;
    std::thread([&] { result = instance->sendData(instance->hostContext, text, length); }).join();
    return result;
#else
    return instance->sendData(instance->hostContext, text, length);
#endif
}
}  // namespace

extern "C" {

PDDLL_EXPORT const char *const *PDDLL_CALL pddll_getModelList(void) { return kModels; }

PDDLL_EXPORT const char *PDDLL_CALL pddll_getCapabilities(void) {
#if defined(BROKEN_MOVING_DESCRIPTOR)
    // Hands out a fresh copy every other call.
    static int calls = 0;
    static char kCapabilitiesCopy[sizeof kCapabilities];
    if (++calls % 2 == 0) {
        std::memcpy(kCapabilitiesCopy, kCapabilities, sizeof kCapabilities);
        return kCapabilitiesCopy;
    }
#endif
    return kCapabilities;
}

PDDLL_EXPORT const unsigned char *PDDLL_CALL pddll_getIcon(intptr_t, intptr_t, int32_t *size) {
    *size = sizeof kIcon;
    return kIcon;
}

PDDLL_EXPORT pddll_instance *PDDLL_CALL pddll_init(void *hostContext, intptr_t, intptr_t,
                                                   pddll_sendDataCallback sendData,
                                                   pddll_setParameterCallback setParameter) {
    auto *instance = new pddll_instance{hostContext, sendData, setParameter};
    send(instance, "hello");
#if defined(BROKEN_SENDS_TWICE)
    send(instance, "hello");
#endif
    return instance;
}

PDDLL_EXPORT void PDDLL_CALL pddll_release(pddll_instance *instance) { delete instance; }

PDDLL_EXPORT int32_t PDDLL_CALL pddll_execute(pddll_instance *instance, int32_t command, int32_t argument) {
    if (command < pddll_cmdGotoPreset || command > pddll_cmdAux) return pddll_errBadCommand;
#if defined(BROKEN_CRASHES)
    if (argument >= 0) {
        volatile int *nowhere = nullptr;
        *nowhere = argument;
    }
#endif
    char text[32];
    std::snprintf(text, sizeof text, "c%d:%d", static_cast<int>(command), static_cast<int>(argument));
    send(instance, text);
    return pddll_ok;
}

PDDLL_EXPORT int32_t PDDLL_CALL pddll_movePtz(pddll_instance *instance, int32_t pan, int32_t tilt, int32_t zoom) {
#if defined(BROKEN_HANGS)
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
#endif
    char text[48];
    std::snprintf(text, sizeof text, "m%d,%d,%d", static_cast<int>(pan), static_cast<int>(tilt), static_cast<int>(zoom));
    send(instance, text);
    return pddll_ok;
}

PDDLL_EXPORT int32_t PDDLL_CALL pddll_handleEvent(pddll_instance *instance, const char *, const char *) {
    return send(instance, "e");
}

}  // extern "C"
