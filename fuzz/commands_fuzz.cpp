// pddll_execute and pddll_movePtz over arbitrary 32-bit arguments, against
// snprintf into an ample buffer.
#include "fuzz_host.h"
#include "printf_reference.h"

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
    if (pddll::reference::executeFormat(command) == nullptr) {
        FUZZ_EXPECT(result == pddll_errBadCommand && last.sendData == 0);
    } else if (argument == 2) {
        FUZZ_EXPECT(result == pddll_errRefused && last.sendData == 0);
    } else {
        FUZZ_EXPECT(result == pddll_ok && last.sendData == 1 && last.context == fuzz::kContext);
        FUZZ_EXPECT(last.bytes == pddll::reference::executeBytes(command, argument));
    }

    last = {};
    FUZZ_EXPECT(fuzz::api().movePtz(instance, pan, tilt, zoom) == pddll_ok);
    FUZZ_EXPECT(last.sendData == 1 && last.context == fuzz::kContext);
    FUZZ_EXPECT(last.bytes == pddll::reference::moveBytes(pan, tilt, zoom));
    return 0;
}
