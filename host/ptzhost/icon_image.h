// A driver's icon: decoded from PNG, measured, and drawn in a terminal.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ptzhost {

struct IconImage {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> rgba;  // width * height pixels, 4 bytes each
};

// Decodes PNG bytes; on failure returns nothing and says why in `error`.
std::optional<IconImage> decodePng(const unsigned char *bytes, size_t size, std::string &error);

// Where the PNG's chunks end (just past IEND), reading no further than
// `size`; nothing when the signature or the chunk structure is broken first.
std::optional<size_t> pngEnd(const unsigned char *bytes, size_t size);

// The picture as text, two characters a pixel: "██" opaque dark, "▓▓"
// opaque light, "░░" half transparent, "· " fully transparent.
std::vector<std::string> drawIcon(const IconImage &image);

}  // namespace ptzhost
