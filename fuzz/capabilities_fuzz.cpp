// ptzhost's reader of capabilities documents, on any bytes: it never
// crashes, takes time linear in the input (libFuzzer's -timeout catches a
// slow input), and each control it keeps has one of the three types.
#include "descriptors/capabilities.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const pddll::host::Capabilities caps =
        pddll::host::readCapabilities(std::string_view(reinterpret_cast<const char *>(data), size));
    for (const auto &control : caps.controls) {
        if (control.type != "button" && control.type != "textbox" && control.type != "combobox") std::abort();
    }
    if (caps.presets && caps.presets->first > caps.presets->last) std::abort();
    return 0;
}
