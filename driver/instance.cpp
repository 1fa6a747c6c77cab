// Opening and closing driver instances.
#include "instance.h"

#include <cstdlib>

namespace {
constexpr char kInitText[] = {'i', 'n', 'i', 't', '1', '2', '3', '4'};  // sent without a zero byte
}

extern "C" pddll_instance *PDDLL_CALL pddll_init(void *hostContext, intptr_t initValue,
                                                 intptr_t /*notRead*/,
                                                 pddll_sendDataCallback sendData,
                                                 pddll_setParameterCallback setParameter) {
    // The only allocation of the library, from the C heap: the DLL then needs
    // none of the C++ runtime. A host cannot be told of a failure other than by
    // the null handle, so nothing is sent then.
    auto *instance = static_cast<pddll_instance *>(std::malloc(sizeof(pddll_instance)));
    if (instance == nullptr) return nullptr;
    *instance = pddll_instance{initValue, hostContext, sendData, setParameter};
    sendData(hostContext, kInitText, sizeof kInitText);  // its result does not matter to the host
    return instance;
}

extern "C" void PDDLL_CALL pddll_release(pddll_instance *instance) {
    std::free(instance);  // a null handle is a no-op
}
