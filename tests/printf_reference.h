// The device texts as printf writes them into an ample buffer: the reference
// the encoders' bytes are held against, by the test hosts and the fuzzers.
#pragma once

#include "pddll.h"

#include <cstdio>
#include <string>

namespace pddll::reference {

// The format of a handled command code, or nullptr.
inline const char *executeFormat(int32_t command) {
    switch (command) {
        case pddll_cmdGotoPreset: return "goto-%3d";
        case pddll_cmdStorePreset: return "sto--%3d";
        case pddll_cmdAux: return "aux--%3d";
        default: return nullptr;
    }
}

// The nine bytes pddll_execute sends for a handled code: the text and its
// zero byte, cut at nine.
inline std::string executeBytes(int32_t command, int32_t argument) {
    char text[64] = {};  // zero-filled: the byte after a short text is its zero byte
    std::snprintf(text, sizeof text, executeFormat(command), static_cast<int>(argument));
    return std::string(text, 9);
}

// The whole text pddll_movePtz sends, without a zero byte.
inline std::string moveBytes(int32_t pan, int32_t tilt, int32_t zoom) {
    char text[64];
    const int length = std::snprintf(text, sizeof text, "m-%3d.%3d.%3d", static_cast<int>(pan),
                                     static_cast<int>(tilt), static_cast<int>(zoom));
    return std::string(text, static_cast<size_t>(length));
}

}  // namespace pddll::reference
