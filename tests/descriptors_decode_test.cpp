// The descriptors read as a host's own tools read them: the capabilities
// document by a real XML parser, the icon by libpng and rebuilt with zlib.
// Independent of the byte-for-byte literals, so a deliberate change of
// either descriptor is checked for what it means, not only for what it is.
#include "host_fixture.h"

#include <png.h>
#include <pugixml.hpp>
#include <zlib.h>

#include <cstring>
#include <utility>
#include <vector>

namespace pddll::test {
namespace {

// ------------------------------------------------- capabilities document

struct Row {
    const char *element;
    std::vector<std::pair<const char *, const char *>> attributes;  // in document order
    const char *text;
};

const Row kRows[] = {
    {"presetRange", {}, "1-22"},
    {"aux", {{"name", "Loop"}, {"index", "1"}}, ""},
    {"aux", {{"name", "Jump"}, {"index", "4"}}, ""},
    {"aux", {{"name", "Sleep"}, {"index", "7"}}, ""},
    {"parameter", {{"name", "address"}}, "1"},
    {"parameter", {{"name", "Acceleration"}}, "0"},
    {"element", {{"id", "1"}, {"label", "High"}, {"type", "button"}, {"pos", "0,0"}}, ""},
    {"element", {{"id", "3"}, {"type", "button"}, {"pos", "32,0"}}, ""},
    {"element", {{"id", "4"}, {"type", "textbox"}, {"pos", "64,16"}}, ""},
    {"element",
     {{"id", "7"}, {"type", "combobox"}, {"pos", "128,24"}, {"valuemap", "0:Hello|1:Smile"}},
     ""},
};

class CapabilitiesDocumentTest : public HostTest {};

TEST_F(CapabilitiesDocumentTest, ParsesToTheDocumentedElementsInOrder) {
    const char *text = api.getCapabilities();
    pugi::xml_document document;
    const pugi::xml_parse_result parsed = document.load_string(text, pugi::parse_default);
    ASSERT_TRUE(parsed) << parsed.description() << " at " << parsed.offset;

    const pugi::xml_node caps = document.first_child();
    ASSERT_STREQ(caps.name(), "caps");
    EXPECT_FALSE(caps.next_sibling()) << "a single root";
    EXPECT_FALSE(caps.first_attribute());

    size_t i = 0;
    for (const pugi::xml_node &node : caps.children()) {
        ASSERT_LT(i, std::size(kRows)) << "unexpected element " << node.name();
        const Row &row = kRows[i++];
        SCOPED_TRACE(testing::Message() << "element " << i << " <" << row.element << ">");
        ASSERT_EQ(node.type(), pugi::node_element) << "no text or white space between elements";
        EXPECT_STREQ(node.name(), row.element);
        EXPECT_STREQ(node.child_value(), row.text);
        size_t a = 0;
        for (const pugi::xml_attribute &attribute : node.attributes()) {
            ASSERT_LT(a, row.attributes.size()) << "unexpected attribute " << attribute.name();
            EXPECT_STREQ(attribute.name(), row.attributes[a].first);
            EXPECT_STREQ(attribute.value(), row.attributes[a].second);
            ++a;
        }
        EXPECT_EQ(a, row.attributes.size());
        // Hosts' simple readers need a start and an end tag for every element.
        const char *tagEnd = std::strchr(text + node.offset_debug(), '>');
        ASSERT_NE(tagEnd, nullptr);
        EXPECT_NE(tagEnd[-1], '/') << "an element in the empty-element form";
    }
    EXPECT_EQ(i, std::size(kRows));
    EXPECT_EQ(std::strchr(text, '"'), nullptr) << "attribute values are single-quoted";
}

// ------------------------------------------------------------------ icon

// The picture, top to bottom, two bytes a row: bit 0 is opaque black, bit 1
// transparent, the most significant bit leftmost.
const unsigned char kPicture[16][2] = {
    {0xFF, 0xFF}, {0xFE, 0xFF}, {0xFE, 0x7F}, {0xF2, 0x5F}, {0xE2, 0x4F}, {0xE6, 0x67},
    {0xCE, 0x73}, {0xEE, 0x73}, {0xCE, 0x73}, {0xEF, 0xF3}, {0xCF, 0xF3}, {0xEF, 0xF7},
    {0xE3, 0xC7}, {0xF0, 0x1F}, {0xFC, 0x3F}, {0xFF, 0xFF},
};

struct Chunk {
    std::string type;
    std::string data;
    uint32_t crc;
};

uint32_t bigEndian(const unsigned char *p) {
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

std::vector<Chunk> chunksOf(const unsigned char *png, size_t size) {
    std::vector<Chunk> chunks;
    for (size_t at = 8; at + 12 <= size;) {
        const uint32_t length = bigEndian(png + at);
        if (at + 12 + length > size) break;
        const char *p = reinterpret_cast<const char *>(png + at);
        chunks.push_back({std::string(p + 4, 4), std::string(p + 8, length), bigEndian(png + at + 8 + length)});
        at += 12 + length;
    }
    return chunks;
}

class IconTest : public HostTest {
protected:
    void SetUp() override {
        HostTest::SetUp();
        icon = api.getIcon(0, 0, &size);
    }
    int32_t size = 0;
    const unsigned char *icon = nullptr;
};

TEST_F(IconTest, ChunksAreTheDocumentedOnesWithRightCrcs) {
    ASSERT_EQ(size, 143);
    EXPECT_EQ(std::memcmp(icon, "\x89PNG\r\n\x1A\n", 8), 0);
    const auto chunks = chunksOf(icon, static_cast<size_t>(size));
    const std::pair<const char *, size_t> layout[] = {
        {"IHDR", 13}, {"PLTE", 6}, {"tRNS", 2}, {"IDAT", 54}, {"IEND", 0}};
    ASSERT_EQ(chunks.size(), std::size(layout));
    size_t total = 8;
    for (size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(chunks[i].type);
        EXPECT_EQ(chunks[i].type, layout[i].first);
        EXPECT_EQ(chunks[i].data.size(), layout[i].second);
        const std::string crcInput = chunks[i].type + chunks[i].data;
        EXPECT_EQ(chunks[i].crc, crc32(0, reinterpret_cast<const Bytef *>(crcInput.data()),
                                       static_cast<uInt>(crcInput.size())));
        total += 12 + chunks[i].data.size();
    }
    EXPECT_EQ(total, 143u);
    // 16x16, bit depth 1, indexed colour, compression, filter and interlace 0.
    EXPECT_EQ(hex(chunks[0].data), "00 00 00 10 00 00 00 10 01 03 00 00 00");
    EXPECT_EQ(hex(chunks[1].data), "00 00 00 FF FF FF");  // black, white
    EXPECT_EQ(hex(chunks[2].data), "FF 00");              // black opaque, white transparent
}

TEST_F(IconTest, IdatIsZlibLevel9OfThePicturesScanlines) {
    std::string scanlines;
    for (const auto &row : kPicture) {
        scanlines += '\0';  // filter type 0
        scanlines.append(reinterpret_cast<const char *>(row), 2);
    }
    unsigned char deflated[256];
    uLongf length = sizeof deflated;
    ASSERT_EQ(compress2(deflated, &length, reinterpret_cast<const Bytef *>(scanlines.data()),
                        static_cast<uLong>(scanlines.size()), 9),
              Z_OK);
    const auto chunks = chunksOf(icon, static_cast<size_t>(size));
    ASSERT_EQ(chunks.size(), 5u);
    EXPECT_EQ(hex(chunks[3].data), hex(std::string(reinterpret_cast<char *>(deflated), length)));
}

TEST_F(IconTest, LibpngDecodesItToThePicture) {
    png_image image;
    std::memset(&image, 0, sizeof image);
    image.version = PNG_IMAGE_VERSION;
    ASSERT_TRUE(png_image_begin_read_from_memory(&image, icon, static_cast<size_t>(size))) << image.message;
    EXPECT_EQ(image.width, 16u);
    EXPECT_EQ(image.height, 16u);
    EXPECT_EQ(image.colormap_entries, 2u);
    image.format = PNG_FORMAT_RGBA;
    std::vector<unsigned char> pixels(PNG_IMAGE_SIZE(image));
    ASSERT_TRUE(png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) << image.message;

    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const bool transparent = (kPicture[y][x / 8] >> (7 - x % 8)) & 1;
            const unsigned char *rgba = &pixels[static_cast<size_t>((y * 16 + x) * 4)];
            SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
            if (transparent) {
                EXPECT_EQ(rgba[3], 0);
            } else {
                EXPECT_EQ(hex(std::string(reinterpret_cast<const char *>(rgba), 4)), "00 00 00 FF");
            }
        }
    }
}

}  // namespace
}  // namespace pddll::test
