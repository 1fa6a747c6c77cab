// The device commands: presets, auxiliary functions, movement, parameter
// correction and control events. Each builds its text in a buffer on the
// caller's stack and makes at most one callback, on the caller's thread.
#include "decimal.h"
#include "instance.h"

#include <cstring>

using pddll::kInt32Chars;
using pddll::putPadded3;

namespace {
constexpr int kPrefixChars = 5;    // "goto-", "sto--", "aux--"
constexpr int kExecuteBytes = 9;   // what the device reads, whatever the text's length
constexpr char kEventText[] = {'e', 'v', 'e', 'n', 't'};  // sent without a zero byte
}  // namespace

extern "C" int32_t PDDLL_CALL pddll_execute(pddll_instance *instance, int32_t command,
                                            int32_t argument) {
    const char *prefix;
    switch (command) {
        case pddll_cmdGotoPreset: prefix = "goto-"; break;
        case pddll_cmdStorePreset: prefix = "sto--"; break;
        case pddll_cmdAux: prefix = "aux--"; break;
        default: return pddll_errBadCommand;  // checked before the argument
    }
    if (argument == 2) return pddll_errRefused;

    // Holds the longest text exactly ("goto--2147483648"); the zero byte is
    // written only where it fits, which is whenever it falls within the nine
    // bytes sent (texts of eight characters).
    char buffer[16];
    static_assert(kPrefixChars + kInt32Chars <= sizeof buffer);
    std::memcpy(buffer, prefix, kPrefixChars);
    char *end = putPadded3(buffer + kPrefixChars, argument);
    if (end < buffer + sizeof buffer) *end = '\0';
    instance->sendData(instance->hostContext, buffer, kExecuteBytes);
    return pddll_ok;
}

extern "C" int32_t PDDLL_CALL pddll_movePtz(pddll_instance *instance, int32_t pan, int32_t tilt,
                                            int32_t zoom) {
    // Sized for the longest text ("m-" and three 11-character numbers with two
    // dots, 37 characters): a cut-off move would be a different command to
    // the device, so every text is sent whole.
    char buffer[2 + 3 * kInt32Chars + 2];
    char *p = buffer;
    *p++ = 'm';
    *p++ = '-';
    p = putPadded3(p, pan);
    *p++ = '.';
    p = putPadded3(p, tilt);
    *p++ = '.';
    p = putPadded3(p, zoom);
    instance->sendData(instance->hostContext, buffer, static_cast<int32_t>(p - buffer));
    return pddll_ok;
}

extern "C" int32_t PDDLL_CALL pddll_handleEvent(pddll_instance *instance, const char *name,
                                                const char *value) {
    // A careless host's null texts read as empty: not "address", value 0.
    if (name == nullptr || std::strcmp(name, "address") != 0) {
        return instance->sendData(instance->hostContext, kEventText, sizeof kEventText);
    }
    const int32_t address = pddll::readSaturating(value != nullptr ? value : "");
    if (address >= 1 && address <= 5) return address;
    const char corrected[] = {address < 1 ? '1' : '5', '\0'};
    return instance->setParameter(instance->hostContext, name, corrected);
}
