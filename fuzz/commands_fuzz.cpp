// pddll_execute and pddll_movePtz over arbitrary 32-bit arguments, against
// snprintf into an ample buffer.
#include "fuzz_host.h"

#include <cstdio>
#include <cstring>

namespace {

int32_t word(const uint8_t *data, size_t size, size_t index) {
    uint32_t value = 0;
    if ((index + 1) * 4 <= size) std::memcpy(&value, data + index * 4, 4);
    return static_cast<int32_t>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using fuzz::last;
    pddll_instance *const instance = fuzz::instance();  // opened (and its init sent) before any reset
    // Words: selector, command, argument, pan, tilt, zoom. The selector picks
    // a handled code most of the time, so arguments get exercised.
    const uint32_t selector = static_cast<uint32_t>(word(data, size, 0));
    const int32_t codes[] = {pddll_cmdGotoPreset, pddll_cmdStorePreset, pddll_cmdAux, word(data, size, 1)};
    const int32_t command = codes[selector % 4];
    const int32_t argument = word(data, size, 2);
    const int32_t pan = word(data, size, 3), tilt = word(data, size, 4), zoom = word(data, size, 5);

    last = {};
    const int32_t result = fuzz::api().execute(instance, command, argument);
    const char *format = command == pddll_cmdGotoPreset    ? "goto-%3d"
                         : command == pddll_cmdStorePreset ? "sto--%3d"
                         : command == pddll_cmdAux         ? "aux--%3d"
                                                           : nullptr;
    if (format == nullptr) {
        FUZZ_EXPECT(result == pddll_errBadCommand && last.sendData == 0);
    } else if (argument == 2) {
        FUZZ_EXPECT(result == pddll_errRefused && last.sendData == 0);
    } else {
        char text[64] = {};
        std::snprintf(text, sizeof text, format, static_cast<int>(argument));
        FUZZ_EXPECT(result == pddll_ok && last.sendData == 1 && last.context == fuzz::kContext);
        FUZZ_EXPECT(last.bytes == std::string(text, 9));  // with the zero byte where the text is short
    }

    last = {};
    char text[64];
    const int length = std::snprintf(text, sizeof text, "m-%3d.%3d.%3d", static_cast<int>(pan),
                                     static_cast<int>(tilt), static_cast<int>(zoom));
    FUZZ_EXPECT(fuzz::api().movePtz(instance, pan, tilt, zoom) == pddll_ok);
    FUZZ_EXPECT(last.sendData == 1 && last.context == fuzz::kContext);
    FUZZ_EXPECT(last.bytes == std::string(text, static_cast<size_t>(length)));
    return 0;
}
