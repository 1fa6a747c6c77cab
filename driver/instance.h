// The record behind a pddll_instance handle.
#pragma once

#include "pddll.h"

#include <cstdint>

// Four machine words, in this order, written once by pddll_init and only read
// afterwards: that is what lets calls on one instance run on several threads.
struct pddll_instance {
    intptr_t initValue;  // the host's, stored as received; never read
    void *hostContext;   // first argument of every callback
    pddll_sendDataCallback sendData;
    pddll_setParameterCallback setParameter;
};
