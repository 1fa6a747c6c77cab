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
constexpr char kLowestAddress[] = "1", kHighestAddress[] = "5";

// Compared here, byte by byte up to the first difference (so never past the
// name's zero byte), and unrolled: in instructions per event (valid address,
// corrected address, other name) strcmp cost 61 / 65 / 51, this loop rolled
// 77 / 80 / 23, unrolled 42 / 45 / 19.
bool isAddressName(const char *name) {
#pragma GCC unroll 8
    for (const char c : "address") {
        if (*name++ != c) return false;
    }
    return true;
}
}  // namespace

extern "C" int32_t PDDLL_CALL pddll_execute(pddll_instance *instance, int32_t command,
                                            int32_t argument) {
    // The three commands are consecutive codes: one range check selects the
    // buffer's first contents, the prefix and zero bytes, copied whole. A
    // switch choosing the prefix, a five-byte copy and a zero byte written
    // after the number cost 53 to 58 instructions an execute; this costs 47.
    static_assert(pddll_cmdStorePreset == pddll_cmdGotoPreset + 1 && pddll_cmdAux == pddll_cmdGotoPreset + 2);
    static constexpr char kStart[3][16] = {"goto-", "sto--", "aux--"};
    const uint32_t index = static_cast<uint32_t>(command) - pddll_cmdGotoPreset;
    if (index >= 3) return pddll_errBadCommand;  // checked before the argument
    if (argument == 2) return pddll_errRefused;

    // Holds the longest text exactly ("goto--2147483648"). The number
    // overwrites zero bytes, so the text ends in one wherever it fits, which
    // is whenever that falls within the nine bytes sent (texts of eight
    // characters).
    char buffer[16];
    static_assert(sizeof buffer == sizeof kStart[0] && kPrefixChars + kInt32Chars <= sizeof buffer);
    std::memcpy(buffer, kStart[index], sizeof buffer);
    putPadded3(buffer + kPrefixChars, argument);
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
    if (name == nullptr || !isAddressName(name)) {
        return instance->sendData(instance->hostContext, kEventText, sizeof kEventText);
    }
    const int32_t address = pddll::readAddress(value != nullptr ? value : "");
    if (address >= 1 && address <= 5) return address;
    return instance->setParameter(instance->hostContext, name, address < 1 ? kLowestAddress : kHighestAddress);
}
