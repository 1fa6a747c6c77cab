// pddll_handleEvent with arbitrary name and value bytes (split at the first
// zero byte), against a plain reference reading of the value.
#include "fuzz_host.h"

#include <cstdlib>
#include <string>

namespace {

// The reference: strtoll's own reading (it saturates at the 64-bit bounds),
// then the 1..5 range.
int64_t referenceRead(const std::string &value) { return std::strtoll(value.c_str(), nullptr, 10); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using fuzz::last;
    pddll_instance *const instance = fuzz::instance();  // opened (and its init sent) before any reset
    const std::string input(reinterpret_cast<const char *>(data), size);
    const size_t zero = input.find('\0');
    const std::string name = input.substr(0, zero);
    const std::string value = zero == std::string::npos ? "" : input.substr(zero + 1);

    last = {};
    const int32_t result = fuzz::api().handleEvent(instance, name.c_str(), value.c_str());

    if (name != "address") {
        FUZZ_EXPECT(last.sendData == 1 && last.setParameter == 0);
        FUZZ_EXPECT(last.bytes == "event");
        FUZZ_EXPECT(result == fuzz::kSendDataAnswer);
    } else if (const int64_t number = referenceRead(value); number >= 1 && number <= 5) {
        FUZZ_EXPECT(last.sendData == 0 && last.setParameter == 0);
        FUZZ_EXPECT(result == number);
    } else {
        FUZZ_EXPECT(last.sendData == 0 && last.setParameter == 1);
        FUZZ_EXPECT(last.name == name.c_str());
        FUZZ_EXPECT(last.value == (number < 1 ? "1" : "5"));
        FUZZ_EXPECT(result == fuzz::kSetParameterAnswer);
    }
    FUZZ_EXPECT(last.sendData + last.setParameter == 0 || last.context == fuzz::kContext);
    return 0;
}
