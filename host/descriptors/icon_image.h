// A driver's icon: decoded from PNG, measured, and drawn in a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pddll::host {

struct IconImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height pixels, 4 bytes each
};

// Decodes PNG bytes; on failure returns nothing and says why in `error`.
std::optional<IconImage> decodePng(const unsigned char *bytes, size_t size, std::string &error);

// The PNG's chunk structure, read no further than `size`: where it ends
// (just past IEND), or what is wrong first (the signature, a chunk that runs
// past the end, a chunk whose CRC does not match, no IEND).
struct PngChunks {
    std::optional<size_t> end;
    std::string problem;
};
PngChunks readPngChunks(const unsigned char *bytes, size_t size);

// The picture as text, two characters a pixel: "██" opaque dark, "▓▓"
// opaque light, "░░" half transparent, "· " fully transparent.
std::vector<std::string> drawIcon(const IconImage &image);

}  // namespace pddll::host
