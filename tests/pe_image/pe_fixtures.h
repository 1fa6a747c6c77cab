// What the PE reader's suites share: the fixture DLLs built beside them, and
// a one-line picture of what the reader made of a file.
#pragma once

#include "loader/pe_image.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

namespace pddll::test {

// The fixture tests skip, saying why, where no cross compiler built them.
class PeFixtureTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (*PE_FIXTURES_MISSING != '\0') GTEST_SKIP() << PE_FIXTURES_MISSING;
    }
};

inline std::string fixturePath(const std::string &name) { return std::string(PE_FIXTURE_DIR) + "/" + name; }

inline std::string fileBytes(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    EXPECT_TRUE(file) << "cannot open " << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// "i386 PE32 dll | name@rva#ordinal code | ...": every field the reader gives.
inline std::string summary(const host::PeImage &image) {
    std::ostringstream out;
    out << host::machineName(image.machineCode) << ' ' << host::formatName(image) << (image.isDll ? " dll" : " exe");
    for (const host::PeExport &e : image.exports) {
        out << " | " << e.name << '@' << std::hex << e.rva << std::dec << '#' << e.ordinal
            << (e.forwarder ? " -> " + e.forwardedTo : e.inExecutableSection ? " code" : " data");
    }
    return out.str();
}

}  // namespace pddll::test
