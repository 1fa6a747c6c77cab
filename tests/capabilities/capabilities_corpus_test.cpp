// The schema of the capabilities document and ptzhost's reader of it, on
// the same corpus: documents both take (sound/), both refuse (broken/), and
// those only the reader refuses, for rules XSD 1.0 cannot state
// (beyond_schema/). The reader's first problem for each refused document is
// as expected_messages.txt says, and the drivers' own documents validate.
#include "descriptors/capabilities.h"
#include "support/shell_command.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

const fs::path kCorpus = CORPUS_DIR;

std::string contents(const fs::path &path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

using Outcome = test_support::CommandOutcome;

Outcome shell(const std::string &command) { return test_support::shellCommand(command); }

// xmllint's verdict: 0 valid; 1 not well-formed, 3 or 4 invalid; anything
// else (5: the schema does not compile, 127: no xmllint) is no verdict.
bool schemaAccepts(const fs::path &document) {
    const Outcome run = shell(std::string(XMLLINT) + " --noout --schema '" + SCHEMA + "' '" + document.string() + "'");
    EXPECT_TRUE(run.status == 0 || run.status == 1 || run.status == 3 || run.status == 4)
        << "xmllint did not run (scripts/install-deps.sh installs libxml2-utils): " << run.output;
    return run.status == 0;
}

std::map<std::string, std::string> expectedMessages() {
    std::map<std::string, std::string> expected;
    std::istringstream lines(contents(kCorpus / "expected_messages.txt"));
    for (std::string line; std::getline(lines, line);) {
        if (line.empty() || line[0] == '#') continue;
        const size_t tab = line.find('\t');
        if (tab != std::string::npos) expected[line.substr(0, tab)] = line.substr(tab + 1);
    }
    return expected;
}

TEST(CapabilitiesCorpus, SchemaAndReaderAgreeOnEveryDocument) {
    const auto expected = expectedMessages();
    std::map<std::string, size_t> perFolder;
    for (const char *folder : {"sound", "broken", "beyond_schema"}) {
        for (const auto &entry : fs::directory_iterator(kCorpus / folder)) {
            const std::string name = std::string(folder) + "/" + entry.path().filename().string();
            ++perFolder[folder];
            const auto caps = pddll::host::readCapabilities(contents(entry.path()));
            const bool readerAccepts = caps.problems.empty();
            const bool schema = schemaAccepts(entry.path());
            const std::string first = caps.problems.empty() ? "" : caps.problems.front();
            if (std::string(folder) == "sound") {
                EXPECT_TRUE(readerAccepts) << name << ": " << first;
                EXPECT_TRUE(schema) << name;
                continue;
            }
            EXPECT_FALSE(readerAccepts) << name;
            EXPECT_EQ(schema, std::string(folder) == "beyond_schema") << name;
            const auto message = expected.find(name);
            ASSERT_NE(message, expected.end()) << name << " has no line in expected_messages.txt; its first problem: "
                                               << first;
            EXPECT_NE(first.find(message->second), std::string::npos) << name << ": " << first;
            // One fault, one problem: no follow-on message hides behind it.
            EXPECT_EQ(caps.problems.size(), 1u) << name << ": " << first << " | " << caps.problems.back();
        }
    }
    EXPECT_GE(perFolder["sound"], 5u);
    EXPECT_GE(perFolder["broken"], 20u);
    EXPECT_GE(perFolder["beyond_schema"], 3u);
    EXPECT_EQ(expected.size(), perFolder["broken"] + perFolder["beyond_schema"]) << "a line names no corpus file";
}

// Each driver's document as a host receives it, through ptzhost.
class DriverDocument : public ::testing::TestWithParam<const char *> {};

TEST_P(DriverDocument, ValidatesAndReadsWithoutProblems) {
    const Outcome raw = shell(std::string(PTZHOST) + " info --raw '" + GetParam() + "'");
    ASSERT_EQ(raw.status, 0) << raw.output;
    std::string document = raw.output;
    while (!document.empty() && document.back() == '\n') document.pop_back();
    const fs::path file = fs::temp_directory_path() / ("capabilities-" + std::to_string(getpid()) + ".xml");
    { std::ofstream(file, std::ios::binary) << document; }
    EXPECT_TRUE(schemaAccepts(file)) << document;
    fs::remove(file);
    const auto caps = pddll::host::readCapabilities(document);
    EXPECT_TRUE(caps.problems.empty()) << caps.problems.front();
    EXPECT_TRUE(caps.warnings.empty()) << caps.warnings.front();
    EXPECT_TRUE(caps.presets.has_value());
}

INSTANTIATE_TEST_SUITE_P(Drivers, DriverDocument, ::testing::Values(OUR_DRIVER, FRAMED_DRIVER),
                         [](const auto &info) { return info.index == 0 ? "ours" : "framed"; });

TEST(CapabilitiesReader, MessagesNameTheLineOfTheElement) {
    const auto caps = pddll::host::readCapabilities("<caps>\n<presetRange>1-2</presetRange>\n\n"
                                                    "<aux name='a' index='x'></aux>\n"
                                                    "<element id='5' type='slider' pos='0,0'></element>\n</caps>");
    ASSERT_EQ(caps.problems.size(), 2u);
    EXPECT_EQ(caps.problems[0], "line 4: <aux name='a'> has no whole-number index");
    EXPECT_EQ(caps.problems[1], "line 5: control 5: type 'slider' is not one of button, textbox, combobox");
}

}  // namespace
