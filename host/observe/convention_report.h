// What the calling-convention probe observed of a driver: each export called
// as a cdecl caller calls it, and how the driver called the host's callbacks.
// Only a 32-bit Windows driver has conventions to get wrong; elsewhere the
// report says it does not apply.
#pragma once

#include "observe/observations.h"  // CallbackKind

#include <cstdint>
#include <string>
#include <vector>

namespace pddll::host {

// Bits of ProbedCall::clobbered, one per callee-saved register.
enum : uint8_t { kEbx = 1, kEsi = 2, kEdi = 4, kEbp = 8 };

inline constexpr size_t kMaxProbedCalls = 64;

struct ProbedCall {
    std::string exportName;     // "pddll_execute"
    std::string call;           // as a host writes it: "pddll_execute(handle, 102, 7)"
    int32_t argumentBytes = 0;  // what the caller pushed
    int32_t bytesRemoved = 0;   // how far the callee moved the stack pointer: 0 for cdecl
    uint8_t clobbered = 0;      // callee-saved registers that came back changed
    uint32_t fault = 0;         // the exception that ended the call, or 0
    int32_t callbacks[2] = {0, 0};  // calls of each CallbackKind during it
    // Bit (1 << kind): the call came back sound only when that callback
    // left its arguments to the driver, as a cdecl callee does.
    uint8_t cdeclCallbacks = 0;
};

struct ConventionReport {
    bool applies = false;  // a 32-bit Windows driver, probed
    std::vector<ProbedCall> calls;
    struct Callback {
        int32_t calls = 0;
        bool asStdcall = true;  // every call of it came from a stdcall call site
    } callbacks[2];
};

}  // namespace pddll::host
