// One thing a host does to an open instance: go to or store a preset, run an
// aux function, move, pass an event, or execute any command code. `ptzhost
// run` and the console both describe their work with it and both call the
// driver through apply(), so the two cannot drift apart.
#pragma once

#include "session/driver_session.h"

#include <cstdint>
#include <string>

namespace pddll::host {

struct Operation {
    enum Kind { gotoPreset, storePreset, aux, move, event, exec } kind = gotoPreset;
    // gotoPreset/storePreset: the preset; aux: the index; move: pan tilt
    // zoom; exec: the command code and its argument.
    int32_t numbers[3] = {0, 0, 0};
    // event: a parameter change, or a control event with the control's id as the name.
    std::string name, value;

    static Operation gotoPresetNumber(int32_t preset);
    static Operation storePresetNumber(int32_t preset);
    static Operation auxIndex(int32_t index);
    static Operation movement(int32_t pan, int32_t tilt, int32_t zoom);
    static Operation eventNamed(std::string name, std::string value);
    static Operation command(int32_t code, int32_t argument);
};

// The interface call the operation makes, as a host writes it (see calls::):
// "pddll_execute(handle, 102, 5)". The event's texts are as given, unescaped.
std::string callText(const Operation &operation);

// A result of pddll_execute or pddll_movePtz with its code's name:
// "-2 (pddll_errRefused)"; any other value as a number.
std::string resultCodeText(int64_t result);

// Makes that call on the instance. Throws what the session throws (DriverFault).
CallResult apply(DriverSession &driver, uint64_t instance, const Operation &operation);

}  // namespace pddll::host
