// The loops both benchmarks measure: each operation as a host calls it,
// through the loaded library, beside the floor (the same loop calling the
// same no-op callback with prebuilt bytes through a function pointer).
#pragma once

#include "loader/driver_library.h"

#include <cstdint>
#include <vector>

namespace bench {

// (The targets, as multiples of the floor, are in bench/instructions.sh,
// which checks them.)
struct Operation {
    const char *name;
    // Runs the operation `count` times, with arguments varied as a host's are.
    void (*loop)(const pddll::host::DriverApi &api, pddll_instance *instance, uint64_t count);
};

// The floor first, then every operation.
const std::vector<Operation> &operations();

// The no-op host callbacks the instance is opened with.
int32_t PDDLL_CALLBACK noOpSendData(void *, const char *, int32_t);
int32_t PDDLL_CALLBACK noOpSetParameter(void *, const char *, const char *);

}  // namespace bench
