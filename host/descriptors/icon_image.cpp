#include "descriptors/icon_image.h"

#include <png.h>
#include <zlib.h>

#include <cstring>

namespace pddll::host {

std::optional<IconImage> decodePng(const unsigned char *bytes, size_t size, std::string &error) {
    png_image png;
    std::memset(&png, 0, sizeof png);
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes, size)) {
        error = png.message;
        return std::nullopt;
    }
    // An icon; anything huge is not one, and would only cost memory.
    if (png.width == 0 || png.height == 0 || png.width > 1024 || png.height > 1024) {
        error = "implausible size " + std::to_string(png.width) + "x" + std::to_string(png.height);
        png_image_free(&png);
        return std::nullopt;
    }
    png.format = PNG_FORMAT_RGBA;
    IconImage image{png.width, png.height, std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
        error = png.message;
        return std::nullopt;
    }
    return image;
}

PngChunks readPngChunks(const unsigned char *bytes, size_t size) {
    static constexpr unsigned char kSignature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    if (size < sizeof kSignature || std::memcmp(bytes, kSignature, sizeof kSignature) != 0) {
        return {std::nullopt, "no PNG signature"};
    }
    auto word = [&](size_t at) {
        return uint32_t{bytes[at]} << 24 | uint32_t{bytes[at + 1]} << 16 | uint32_t{bytes[at + 2]} << 8 | bytes[at + 3];
    };
    for (size_t at = sizeof kSignature; at + 12 <= size;) {
        const size_t length = word(at);
        const std::string type(reinterpret_cast<const char *>(bytes + at + 4), 4);
        if (length > size - at - 12) return {std::nullopt, "chunk " + type + " runs past the stored size"};
        const uLong crc = crc32(0, bytes + at + 4, static_cast<uInt>(length + 4));
        if (crc != word(at + 8 + length)) return {std::nullopt, "chunk " + type + " has a wrong CRC"};
        at += 12 + length;
        if (type == "IEND") return {at, ""};
    }
    return {std::nullopt, "no IEND chunk within the stored size"};
}

std::vector<std::string> drawIcon(const IconImage &image) {
    std::vector<std::string> lines;
    for (uint32_t y = 0; y < image.height; ++y) {
        std::string line;
        for (uint32_t x = 0; x < image.width; ++x) {
            const uint8_t *p = &image.rgba[(size_t{y} * image.width + x) * 4];
            const int brightness = (p[0] * 3 + p[1] * 6 + p[2]) / 10;
            if (p[3] == 0) line += "· ";
            else if (p[3] < 255) line += "░░";
            else line += brightness < 128 ? "██" : "▓▓";
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace pddll::host
