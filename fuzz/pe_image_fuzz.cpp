// Any bytes as a driver file: the PE reader (headers, exports and imported
// DLLs) either reads them or says what is wrong, and never reads outside them (ASan) or loops without bound (the
// fuzzer's timeout). What it reads must hang together.
#include "fuzz_expect.h"
#include "loader/pe_image.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    using namespace pddll::host;
    const std::string_view bytes(reinterpret_cast<const char *>(data), size);
    PeImage image;
    try {
        image = readPeImage(bytes);
    } catch (const PeFormatError &) {
        return 0;
    }
    FUZZ_EXPECT(startsAsPe(bytes));
    FUZZ_EXPECT(!machineName(image.machineCode).empty());
    size_t names = 0;
    for (const PeExport &entry : image.exports) {
        names += entry.name.size() + entry.forwardedTo.size();
        FUZZ_EXPECT(!(entry.forwarder && entry.inExecutableSection));
        FUZZ_EXPECT(entry.forwarder || entry.forwardedTo.empty());
        for (const std::string &form : decoratedFormsOf(image, entry.name)) {
            FUZZ_EXPECT(form != entry.name);
            FUZZ_EXPECT(!missingExportAdvice(entry.name, form).empty());
        }
    }
    FUZZ_EXPECT(names <= size);  // names are read out of the input, never made up
    size_t dllNames = 0;  // counted apart: an import may name the text an export does
    for (const std::string &dll : image.imports) {
        dllNames += dll.size() + 1;
        FUZZ_EXPECT(dll.find('\0') == std::string::npos);
    }
    FUZZ_EXPECT(dllNames <= size);
    return 0;
}
