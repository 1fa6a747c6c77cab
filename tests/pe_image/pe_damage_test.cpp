// The PE reader on damaged copies of a good DLL: every one is an error that
// names what is wrong, never a read out of bounds (the sanitizer builds run
// these too) or a result made of garbage.
#include "pe_fixtures.h"

#include <functional>

namespace pddll::test {
namespace {

uint32_t u32At(const std::string &bytes, size_t offset) {
    uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes.at(offset + static_cast<size_t>(i)));
    return value;
}
uint16_t u16At(const std::string &bytes, size_t offset) { return static_cast<uint16_t>(u32At(bytes, offset) & 0xFFFF); }
void putU32(std::string &bytes, size_t offset, uint32_t value) {
    for (size_t i = 0; i < 4; ++i) bytes.at(offset + i) = static_cast<char>(value >> (8 * i) & 0xFF);
}
void putU16(std::string &bytes, size_t offset, uint16_t value) {
    bytes.at(offset) = static_cast<char>(value & 0xFF);
    bytes.at(offset + 1) = static_cast<char>(value >> 8);
}

// Where the fields of a well-formed PE32 file lie, found the plain way (the
// fixture is known good), so that a test can damage one of them.
struct Landmarks {
    size_t peHeader, coff, optional, sectionTable, exportSectionHeader;
    size_t exportDirectory, nameTable, ordinalTable, functionTable;
    size_t importDirectory;  // its first descriptor

    explicit Landmarks(const std::string &b) {
        peHeader = u32At(b, 0x3C);
        coff = peHeader + 4;
        optional = coff + 20;
        sectionTable = optional + u16At(b, coff + 16);
        const uint32_t exportRva = u32At(b, optional + 96);
        exportSectionHeader = 0;
        size_t exportOffset = 0;
        auto offsetOf = [&](uint32_t rva) {
            for (size_t i = 0; i < u16At(b, coff + 2); ++i) {
                const size_t s = sectionTable + i * 40;
                const uint32_t va = u32At(b, s + 12), raw = u32At(b, s + 16);
                if (rva >= va && rva < va + raw) return std::pair{static_cast<size_t>(u32At(b, s + 20) + (rva - va)), s};
            }
            ADD_FAILURE() << "RVA " << rva << " is in no section";
            return std::pair{size_t{0}, size_t{0}};
        };
        std::tie(exportOffset, exportSectionHeader) = offsetOf(exportRva);
        exportDirectory = exportOffset;
        functionTable = offsetOf(u32At(b, exportDirectory + 28)).first;
        nameTable = offsetOf(u32At(b, exportDirectory + 32)).first;
        ordinalTable = offsetOf(u32At(b, exportDirectory + 36)).first;
        importDirectory = offsetOf(u32At(b, optional + 104)).first;
    }
};

class PeDamage : public PeFixtureTest {
protected:
    void SetUp() override {
        PeFixtureTest::SetUp();
        if (IsSkipped()) return;
        good = fileBytes(fixturePath("plain.dll"));
        ASSERT_EQ(host::readPeImage(good).exports.size(), 8u);
    }
    std::string good;
};

struct Damage {
    const char *what;
    std::function<void(std::string &, const Landmarks &)> apply;
    const char *error;  // a part of the message that must name the fault
};

TEST_F(PeDamage, EachDamagedFieldIsAnErrorNamingIt) {
    const Damage damages[] = {
        {"no MZ", [](std::string &b, const Landmarks &) { b[1] = 'X'; }, "no MZ signature"},
        {"e_lfanew past the end", [](std::string &b, const Landmarks &) { putU32(b, 0x3C, static_cast<uint32_t>(b.size() + 16)); },
         "the PE header (at"},
        {"e_lfanew near 4 GiB", [](std::string &b, const Landmarks &) { putU32(b, 0x3C, 0xFFFFFFFE); }, "past the end"},
        {"e_lfanew at the last bytes", [](std::string &b, const Landmarks &) { putU32(b, 0x3C, static_cast<uint32_t>(b.size() - 2)); },
         "past the end"},
        {"no PE signature", [](std::string &b, const Landmarks &l) { b[l.peHeader + 1] = 'X'; }, "no PE signature"},
        {"unknown optional header magic", [](std::string &b, const Landmarks &l) { putU16(b, l.optional, 0x0107); },
         "neither PE32 nor PE32+"},
        {"no optional header", [](std::string &b, const Landmarks &l) { putU16(b, l.coff + 16, 0); }, "no optional header"},
        {"optional header too short for its fields", [](std::string &b, const Landmarks &l) { putU16(b, l.coff + 16, 64); },
         "too short for its fields"},
        {"optional header too short for its directories",
         [](std::string &b, const Landmarks &l) { putU16(b, l.coff + 16, 100); }, "too short for its data directories"},
        {"65535 sections", [](std::string &b, const Landmarks &l) { putU16(b, l.coff + 2, 0xFFFF); },
         "more than a loader accepts"},
        {"export directory outside the sections", [](std::string &b, const Landmarks &l) { putU32(b, l.optional + 96, 0x7FFFFFF0); },
         "the export directory lies outside"},
        {"export section's data past the end",
         [](std::string &b, const Landmarks &l) { putU32(b, l.exportSectionHeader + 20, 0xFFFFFF00); },
         "the export directory lies past the end"},
        {"address table outside", [](std::string &b, const Landmarks &l) { putU32(b, l.exportDirectory + 28, 0x7FFFFFF0); },
         "the export address table lies outside"},
        {"name table outside", [](std::string &b, const Landmarks &l) { putU32(b, l.exportDirectory + 32, 0x7FFFFFF0); },
         "the export name table lies outside"},
        {"ordinal table outside", [](std::string &b, const Landmarks &l) { putU32(b, l.exportDirectory + 36, 0x7FFFFFF0); },
         "the export ordinal table lies outside"},
        {"a name outside", [](std::string &b, const Landmarks &l) { putU32(b, l.nameTable + 4, 0x7FFFFFF0); },
         "an export name lies outside"},
        {"a name at 4 GiB - 1", [](std::string &b, const Landmarks &l) { putU32(b, l.nameTable, 0xFFFFFFFF); },
         "an export name lies outside"},
        {"a forwarder text outside",  // the first name's address, in a directory claiming all addresses above it
         [](std::string &b, const Landmarks &l) {
             putU32(b, l.optional + 100, 0xFFFFFFFF - u32At(b, l.optional + 96));
             putU32(b, l.functionTable + 4 * size_t{u16At(b, l.ordinalTable)}, 0xFFFFFFF0);
         },
         "a forwarder name lies outside"},
        {"a huge NumberOfNames", [](std::string &b, const Landmarks &l) { putU32(b, l.exportDirectory + 24, 0x7FFFFFFF); },
         "more than 16-bit ordinals can reach"},
        {"65536 names, more than the tables hold",
         [](std::string &b, const Landmarks &l) { putU32(b, l.exportDirectory + 24, 0x10000); },
         "the export name table lies outside"},
        {"a huge NumberOfFunctions",
         [](std::string &b, const Landmarks &l) { putU32(b, l.exportDirectory + 20, 0xFFFFFFFF); },
         "more than 16-bit ordinals can reach"},
        {"an ordinal past the functions", [](std::string &b, const Landmarks &l) { putU16(b, l.ordinalTable + 2, 0xFFFF); },
         "refers to function 65535 of 8"},
        {"import directory outside the sections",
         [](std::string &b, const Landmarks &l) { putU32(b, l.optional + 104, 0x7FFFFFF0); },
         "the import directory lies outside"},
        {"import directory at 4 GiB - 8",  // its descriptors would run past the last address
         [](std::string &b, const Landmarks &l) { putU32(b, l.optional + 104, 0xFFFFFFF8); },
         "the import directory"},
        {"an imported DLL's name outside",
         [](std::string &b, const Landmarks &l) { putU32(b, l.importDirectory + 12, 0x7FFFFFF0); },
         "an imported DLL's name lies outside"},
        {"an import naming no DLL", [](std::string &b, const Landmarks &l) { putU32(b, l.importDirectory + 12, 0); },
         "import 1 names no DLL"},
        {"the import optional header too short",
         [](std::string &b, const Landmarks &l) { putU16(b, l.coff + 16, 108); }, "too short for its data directories"},
    };
    const Landmarks landmarks(good);
    for (const Damage &damage : damages) {
        std::string copy = good;
        damage.apply(copy, landmarks);
        try {
            const host::PeImage image = host::readPeImage(copy);
            ADD_FAILURE() << damage.what << ": read as " << summary(image);
        } catch (const host::PeFormatError &error) {
            EXPECT_NE(std::string(error.what()).find(damage.error), std::string::npos)
                << damage.what << ": " << error.what();
        }
    }
}

// Whatever length a file is cut to, the reader fails until every byte it
// needs is there, and from then on reads exactly what the whole file gives.
TEST_F(PeDamage, ACutAtAnyLengthFailsUntilTheLastByteNeededIsThere) {
    const std::string whole = summary(host::readPeImage(good));
    const std::string_view bytes = good;
    size_t needed = 0;
    while (needed < bytes.size()) {
        try {
            host::readPeImage(bytes.substr(0, needed));
            break;
        } catch (const host::PeFormatError &) {
            ++needed;
        }
    }
    const Landmarks landmarks(good);
    EXPECT_GT(needed, landmarks.exportDirectory + 40) << "read before its export directory was there";
    for (size_t length = needed; length <= bytes.size(); ++length) {
        ASSERT_EQ(summary(host::readPeImage(bytes.substr(0, length))), whole) << "cut at " << length;
    }
}

TEST_F(PeDamage, AnImageWithoutAnExportDirectoryHasNoExports) {
    const Landmarks landmarks(good);
    for (const size_t field : {landmarks.optional + 92, landmarks.optional + 96, landmarks.optional + 100}) {
        std::string copy = good;
        putU32(copy, field, 0);  // no directories at all; no export RVA; export size 0
        const host::PeImage image = host::readPeImage(copy);
        EXPECT_TRUE(image.exports.empty()) << summary(image);
        EXPECT_TRUE(host::decoratedFormsOf(image, "pddll_init").empty());
        EXPECT_TRUE(image.isDll);
    }
}

TEST_F(PeDamage, AnImageWithoutAnImportDirectoryImportsNothing) {
    const Landmarks landmarks(good);
    ASSERT_EQ(host::readPeImage(good).imports, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"}));
    for (const size_t field : {landmarks.optional + 104, landmarks.optional + 108}) {
        std::string copy = good;
        putU32(copy, field, 0);  // no import RVA; import size 0
        const host::PeImage image = host::readPeImage(copy);
        EXPECT_TRUE(image.imports.empty()) << field;
        EXPECT_EQ(image.exports.size(), 8u);
    }
}

TEST_F(PeDamage, WithoutTheDllFlagTheImageIsAProgram) {
    const Landmarks landmarks(good);
    std::string copy = good;
    putU16(copy, landmarks.coff + 18, static_cast<uint16_t>(u16At(copy, landmarks.coff + 18) & ~0x2000u));
    const host::PeImage image = host::readPeImage(copy);
    EXPECT_FALSE(image.isDll);
    EXPECT_EQ(image.exports.size(), 8u);
}

TEST(PeBytes, TooFewOrForeignBytesAreNotAPeImage) {
    for (const std::string_view bytes : {std::string_view(""), std::string_view("M"), std::string_view("MZ"),
                                         std::string_view("\x7F" "ELF\x02\x01\x01", 7)}) {
        EXPECT_THROW(host::readPeImage(bytes), host::PeFormatError) << bytes.size() << " bytes";
    }
    EXPECT_FALSE(host::startsAsPe("\x7F" "ELF"));
    EXPECT_TRUE(host::startsAsPe("MZ"));
}

}  // namespace
}  // namespace pddll::test
