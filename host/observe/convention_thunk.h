// The machine-level half of the calling-convention probe, in
// convention_thunk_i686.S (32-bit Windows only): a call made as a cdecl
// caller makes it, and the callbacks the probe hands a driver. The .S file
// says what each one does.
#pragma once

#include <cstdint>

extern "C" {
struct ProbeCallState {
    uint32_t result;
    int32_t stackMoved;  // how far the callee moved the stack pointer: 0 for cdecl
    uint32_t clobbered;  // a bit per callee-saved register it changed: 1 ebx, 2 esi, 4 edi, 8 ebp
};
void probeCall(const void *fn, const uint32_t *args, int32_t count, ProbeCallState *state);
void probeResume();
void probeSendData();
void probeSetParameter();
extern volatile uint32_t probeSavedEsp, probeSavedEbp, probeInCall;
extern volatile uint32_t probeCallbackCalls[2], probeCallbackPops[2];
}
