// The PE reader on whole files: DLLs built the right way and the ways a
// driver author gets the export table wrong, and files that are not PE.
#include "pe_fixtures.h"

#include <algorithm>
#include <set>

namespace pddll::test {
namespace {

using host::PeExport;
using host::PeImage;
using host::PeMachine;

// The eight operations with their argument bytes (the N of a stdcall "@N").
struct Operation {
    const char *name;
    int argumentBytes;
};
constexpr Operation kOperations[] = {
    {"pddll_getModelList", 0}, {"pddll_getCapabilities", 0}, {"pddll_getIcon", 12}, {"pddll_init", 20},
    {"pddll_release", 4},      {"pddll_execute", 12},        {"pddll_movePtz", 16}, {"pddll_handleEvent", 12}};

PeImage readFixture(const std::string &name) {
    const host::PeFile file = host::readPeFile(fixturePath(name));
    EXPECT_TRUE(file.isPe) << name;
    return file.image;
}

// How each fixture names the eight operations: "%s" the plain name, "%n"
// its argument bytes.
struct NamingCase {
    const char *file;
    uint16_t machineCode;
    PeMachine machine;
    bool pe32Plus;
    std::string naming;
};

void PrintTo(const NamingCase &c, std::ostream *out) { *out << c.file; }

std::string exportedName(const std::string &naming, const Operation &op) {
    std::string name = naming;
    name.replace(name.find("%s"), 2, op.name);
    if (const size_t n = name.find("%n"); n != std::string::npos) name.replace(n, 2, std::to_string(op.argumentBytes));
    return name;
}

class PeFixtureNaming : public PeFixtureTest, public ::testing::WithParamInterface<NamingCase> {};

TEST_P(PeFixtureNaming, ReadsTheHeadersAndExactlyTheNamesExported) {
    const NamingCase &c = GetParam();
    const PeImage image = readFixture(c.file);
    EXPECT_EQ(image.machineCode, c.machineCode);
    EXPECT_EQ(image.machine, c.machine);
    EXPECT_EQ(image.pe32Plus, c.pe32Plus);
    EXPECT_TRUE(image.isDll);

    std::set<std::string> expected, found;
    for (const Operation &op : kOperations) expected.insert(exportedName(c.naming, op));
    std::set<uint32_t> distinctOrdinals;
    for (const PeExport &e : image.exports) {
        found.insert(e.name);
        distinctOrdinals.insert(e.ordinal);
        EXPECT_TRUE(e.inExecutableSection) << e.name << " in " << summary(image);
        EXPECT_FALSE(e.forwarder) << e.name;
        EXPECT_GE(e.ordinal, 1u) << e.name;  // the linker's base
    }
    EXPECT_EQ(found, expected) << summary(image);
    EXPECT_EQ(distinctOrdinals.size(), image.exports.size()) << summary(image);
}

TEST_P(PeFixtureNaming, FindsTheDecoratedFormOfEveryPlainNameThatIsMissing) {
    const NamingCase &c = GetParam();
    const PeImage image = readFixture(c.file);
    for (const Operation &op : kOperations) {
        const std::string exported = exportedName(c.naming, op);
        const std::vector<std::string> forms = host::decoratedFormsOf(image, op.name);
        if (exported == op.name) {
            EXPECT_NE(image.findExport(op.name), nullptr) << op.name;
            EXPECT_TRUE(forms.empty()) << op.name << ": " << forms.front();
        } else {
            EXPECT_EQ(image.findExport(op.name), nullptr) << op.name;
            EXPECT_EQ(forms, std::vector<std::string>{exported}) << op.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Fixtures, PeFixtureNaming,
    ::testing::Values(NamingCase{"plain.dll", 0x014C, PeMachine::i386, false, "%s"},
                      NamingCase{"msvc_stdcall.dll", 0x014C, PeMachine::i386, false, "_%s@%n"},
                      NamingCase{"mingw_stdcall.dll", 0x014C, PeMachine::i386, false, "%s@%n"},
                      NamingCase{"underscore.dll", 0x014C, PeMachine::i386, false, "_%s"},
                      NamingCase{"plain_x86_64.dll", 0x8664, PeMachine::x86_64, true, "%s"}),
    [](const auto &testInfo) {
        std::string name = testInfo.param.file;
        name.erase(name.find('.'));
        return name;
    });

class PeNotCode : public PeFixtureTest {};

TEST_F(PeNotCode, ADataExportAndAForwarderAreToldFromCode) {
    const PeImage image = readFixture("not_code.dll");
    ASSERT_EQ(image.exports.size(), 8u) << summary(image);

    const PeExport *data = image.findExport("pddll_getCapabilities");
    ASSERT_NE(data, nullptr);
    EXPECT_FALSE(data->inExecutableSection) << summary(image);
    EXPECT_FALSE(data->forwarder);

    const PeExport *forwarded = image.findExport("pddll_release");
    ASSERT_NE(forwarded, nullptr);
    EXPECT_TRUE(forwarded->forwarder) << summary(image);
    EXPECT_EQ(forwarded->forwardedTo, "KERNEL32.Sleep");
    EXPECT_FALSE(forwarded->inExecutableSection);

    for (const char *name : {"pddll_getModelList", "pddll_getIcon", "pddll_init", "pddll_execute", "pddll_movePtz",
                             "pddll_handleEvent"}) {
        const PeExport *code = image.findExport(name);
        ASSERT_NE(code, nullptr) << name;
        EXPECT_TRUE(code->inExecutableSection) << name;
    }
}

// The decorated forms a compiler makes of a name, and names that only look alike.
TEST(PeDecoratedForms, MatchesEachDecorationAndNothingMerelySimilar) {
    PeImage image;
    for (const char *name : {"_pddll_init@20", "pddll_init@20", "@pddll_init@20", "_pddll_init", "pddll_initialise",
                             "_pddll_initialise@4", "pddll_init@", "pddll_init@2x", "_pddll_init@", "__pddll_init@20",
                             "pddll_init@20@", "@pddll_init", "pddll_init", "xpddll_init@20", "_pddll_release@4"}) {
        image.exports.push_back(PeExport{name, 0x1000, 1, false, "", true});
    }
    EXPECT_EQ(host::decoratedFormsOf(image, "pddll_init"),
              (std::vector<std::string>{"_pddll_init@20", "pddll_init@20", "@pddll_init@20", "_pddll_init"}));
    EXPECT_TRUE(host::decoratedFormsOf(image, "pddll_execute").empty());
    EXPECT_TRUE(host::decoratedFormsOf(image, "").empty());
}

// The DLLs each fixture imports, as the cross toolchain's objdump -p lists
// them: a DLL built without a static runtime needs only system DLLs here.
TEST_F(PeFixtureTest, ReadsTheImportedDllsInTheirOrder) {
    for (const char *file : {"plain.dll", "msvc_stdcall.dll", "mingw_stdcall.dll", "underscore.dll", "not_code.dll",
                             "plain_x86_64.dll"}) {
        EXPECT_EQ(readFixture(file).imports, (std::vector<std::string>{"KERNEL32.dll", "msvcrt.dll"})) << file;
    }
}

TEST(PeDecoratedForms, AdviceNamesTheFormTheFixAndAWrongConvention) {
    struct Case {
        const char *form;
        const char *advice;
    };
    const Case cases[] = {
        {"_pddll_init@20",
         "exports _pddll_init@20 instead of pddll_init: '@20' marks it stdcall: declare the exports PDDLL_CALL "
         "(cdecl), as pddll.h does, and export plain names (a .def file); renaming alone (-Wl,--kill-at) leaves "
         "code hosts calling cdecl break on"},
        {"pddll_init@20",
         "exports pddll_init@20 instead of pddll_init: '@20' marks it stdcall: declare the exports PDDLL_CALL "
         "(cdecl), as pddll.h does, and export plain names (a .def file); renaming alone (-Wl,--kill-at) leaves "
         "code hosts calling cdecl break on"},
        {"@pddll_init@20",
         "exports @pddll_init@20 instead of pddll_init: the leading '@' marks it fastcall: declare the exports "
         "PDDLL_CALL (cdecl), as pddll.h does, and export plain names (a .def file); renaming alone "
         "(-Wl,--kill-at) leaves code hosts calling cdecl break on"},
        {"_pddll_init", "exports _pddll_init instead of pddll_init: export plain names (a .def file)"},
    };
    for (const Case &c : cases) EXPECT_EQ(host::missingExportAdvice("pddll_init", c.form), c.advice) << c.form;
}

TEST(PeMachineNames, NamesTheCommonMachinesAndShowsAnyOtherCode) {
    EXPECT_EQ(host::machineName(0x014C), "i386");
    EXPECT_EQ(host::machineName(0x8664), "x86-64");
    EXPECT_EQ(host::machineName(0xAA64), "ARM64");
    EXPECT_EQ(host::machineName(0x01C4), "ARM Thumb-2");
    EXPECT_EQ(host::machineName(0x0EBC), "unknown machine 0x0EBC");
}

TEST(PeFile, AnElfLibraryIsNotPeAndIsLeftToTheCaller) {
    const host::PeFile file = host::readPeFile(ELF_DRIVER);
    EXPECT_FALSE(file.isPe);
    EXPECT_TRUE(file.image.exports.empty());
    EXPECT_EQ(fileBytes(ELF_DRIVER).substr(0, 4), "\x7F" "ELF");  // what the caller then dlopens
}

TEST(PeFile, AFileThatCannotBeOpenedIsAFileError) {
    const std::string path = fixturePath("no-such-file.dll");
    try {
        host::readPeFile(path);
        FAIL() << "read a file that does not exist";
    } catch (const host::PeFileError &error) {
        EXPECT_NE(std::string(error.what()).find(path), std::string::npos) << error.what();
    }
}

class PeFileLimit : public PeFixtureTest {};

TEST_F(PeFileLimit, TablesBeyondTheReadLimitAreAnErrorThatSaysSo) {
    const std::string path = fixturePath("plain.dll");
    EXPECT_EQ(summary(host::readPeFile(path, fileBytes(path).size()).image), summary(readFixture("plain.dll")));
    try {
        host::readPeFile(path, 4096);  // the headers, but not the export table
        FAIL() << "read exports beyond the limit";
    } catch (const host::PeFormatError &error) {
        const std::string message = error.what();
        EXPECT_NE(message.find(path), std::string::npos) << message;
        EXPECT_NE(message.find("only its first 4096 bytes were read"), std::string::npos) << message;
    }
}

}  // namespace
}  // namespace pddll::test
