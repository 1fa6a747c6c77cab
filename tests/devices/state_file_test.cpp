// The kept-state file: its text round-trips any bytes a parameter may hold,
// and a file cut short, damaged, not ours or beyond the bounds a command is
// held to is refused with the line named and left as it was.
#include "devices/state_file.h"
#include "kept_states.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using pddll::host::Capabilities;
using pddll::host::PresetRange;
using pddll::host::devices::KeptDevice;
using pddll::host::devices::KeptState;
using pddll::host::devices::PtzAxes;
using pddll::host::devices::parseStateText;
using pddll::host::devices::readStateFile;
using pddll::host::devices::StateFileError;
using pddll::host::devices::stateText;
using pddll::host::devices::writeStateFile;
namespace fs = std::filesystem;

using state_test::contentsOf;
using state_test::TempFolder;

void writeBytes(const std::string &path, const std::string &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Every byte but zero, which no event can carry.
std::string allBytes() {
    std::string bytes;
    for (int b = 1; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// A driver whose parameter names are awkward texts, and whose presets are every 32-bit number.
Capabilities awkwardDriver() {
    Capabilities driver;
    driver.presets = PresetRange{INT32_MIN, INT32_MAX};
    driver.parameters = {{"Address", "1"},
                         {"", ""},
                         {"quote \" and backslash \\", ""},
                         {"lines\nand\r\nreturns\tand tabs", ""},
                         {"every byte", ""},
                         {"UTF-8", ""},
                         {"not UTF-8", ""}};
    return driver;
}

// Three devices, texts of every awkward kind, numbers at their limits.
KeptState awkwardState() {
    KeptState state;
    KeptDevice first;
    first.id = "1";
    first.uri = "serial:/dev/ttyUSB0:9600";
    first.parameters = {{"Address", "9"},
                        {"", ""},
                        {"quote \" and backslash \\", "\\x41 is no escape here, \\\" neither"},
                        {"lines\nand\r\nreturns\tand tabs", "end 3 00000000\nptzhost state 1\n"},
                        {"every byte", allBytes()},
                        {"UTF-8", "Tür, 東京, \xF0\x9F\x8E\xA5"},
                        {"not UTF-8", "\x80 \xC0\x80 \xED\xA0\x80 \xF5\x80\x80\x80 \xE2\x82 \xFF"}};
    first.presets = {{INT32_MIN, "lowest", PtzAxes{INT32_MIN, INT32_MAX, 0}},
                     {-1, "", {}},
                     {0, "zero", PtzAxes{0, 0, 0}},
                     {5, "Door \"A\" \\ 東京", PtzAxes{10, -20, 3}},
                     {INT32_MAX, "highest", {}}};
    KeptDevice second;
    second.id = "2";
    second.uri = "tcp:[::1]:4002";
    KeptDevice third;
    third.id = "999999999";
    third.uri = "log";
    third.presets = {{22, "\xC3\xA9t\xC3\xA9", {}}};
    state.devices = {first, second, third};
    return state;
}

TEST(StateText, RoundTripsAwkwardTextsAndNumbers) {
    const KeptState cases[] = {KeptState{}, awkwardState(), state_test::keptStateNumbered(41)};
    for (const KeptState &state : cases) {
        const std::string text = stateText(state);
        const Capabilities driver = &state == &cases[2] ? state_test::keptStateDriver() : awkwardDriver();
        EXPECT_TRUE(parseStateText(text, "kept.state", driver) == state) << text;
        EXPECT_EQ(stateText(parseStateText(text, "kept.state", driver)), text) << "the text of a state is one text";
    }
}

TEST(StateText, IsOneReadableLineARecord) {
    const KeptState state = awkwardState();
    const std::string text = stateText(state);
    size_t records = 2;  // the first line and the end line
    for (const KeptDevice &device : state.devices) records += 1 + device.parameters.size() + device.presets.size();
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), records) << text;
    EXPECT_EQ(lines.front(), "ptzhost state 2");
    EXPECT_EQ(lines[1], R"(device "1" "serial:/dev/ttyUSB0:9600")");
    EXPECT_EQ(lines[4], R"(parameter "quote \" and backslash \\" "\\x41 is no escape here, \\\" neither")");
    EXPECT_EQ(lines[5], R"(parameter "lines\nand\r\nreturns\tand tabs" "end 3 00000000\nptzhost state 1\n")");
    EXPECT_EQ(lines[6].substr(0, 36), R"(parameter "every byte" "\x01\x02\x03)");
    EXPECT_EQ(lines[7], "parameter \"UTF-8\" \"Tür, 東京, \xF0\x9F\x8E\xA5\"") << "well-formed UTF-8 stays readable";
    EXPECT_EQ(lines[8], R"(parameter "not UTF-8" "\x80 \xC0\x80 \xED\xA0\x80 \xF5\x80\x80\x80 \xE2\x82 \xFF")");
    EXPECT_EQ(lines[9], R"(preset -2147483648 "lowest" at -2147483648 2147483647 0)");
    EXPECT_EQ(lines[10], R"(preset -1 "")") << "no position: none written";
    EXPECT_EQ(lines[12], "preset 5 \"Door \\\"A\\\" \\\\ 東京\" at 10 -20 3");
    EXPECT_EQ(lines[14], R"(device "2" "tcp:[::1]:4002")");
    EXPECT_EQ(lines.back().substr(0, 7), "end " + std::to_string(records - 1) + " ");
}

// The driver of the small states: one parameter, presets 1 to 22.
Capabilities smallDriver() {
    Capabilities driver;
    driver.presets = PresetRange{1, 22};
    driver.parameters = {{"Address", "1"}, {"Name", ""}};
    return driver;
}

// The whole text of a small state, its check sum the CRC-32 (as zlib's) of the lines before the end.
TEST(StateText, SmallStateAsWritten) {
    KeptState state;
    state.devices.push_back({"1", "tcp:127.0.0.1:4001", {{"Address", "9"}}, {{5, "Door \"A\"", PtzAxes{10, -20, 0}}, {7, "", {}}}});
    EXPECT_EQ(stateText(state),
              "ptzhost state 2\n"
              "device \"1\" \"tcp:127.0.0.1:4001\"\n"
              "parameter \"Address\" \"9\"\n"
              "preset 5 \"Door \\\"A\\\"\" at 10 -20 0\n"
              "preset 7 \"\"\n"
              "end 5 2adbd956\n");
}

// A file of format 1, as the ptzhost before positions wrote it: read, its presets without one.
TEST(StateText, FormatOneIsRead) {
    const std::string v1 = "ptzhost state 1\n"
                           "device \"1\" \"tcp:127.0.0.1:4001\"\n"
                           "parameter \"Address\" \"9\"\n"
                           "preset 5 \"Door \\\"A\\\"\"\n"
                           "end 4 a9b1d732\n";
    const KeptState state = parseStateText(v1, "old.state", smallDriver());
    KeptState expected;
    expected.devices.push_back({"1", "tcp:127.0.0.1:4001", {{"Address", "9"}}, {{5, "Door \"A\"", {}}}});
    EXPECT_TRUE(state == expected);
    // A position is format 2's: in a format 1 file it is text the record does not hold.
    const std::string v1WithPosition = "ptzhost state 1\n"
                                       "device \"1\" \"tcp:127.0.0.1:4001\"\n"
                                       "parameter \"Address\" \"9\"\n"
                                       "preset 5 \"Door\" at 1 2 3\n"
                                       "end 4 f9bc0501\n";
    try {
        parseStateText(v1WithPosition, "old.state", smallDriver());
        ADD_FAILURE() << "a position read from a format 1 file";
    } catch (const StateFileError &e) {
        EXPECT_EQ(e.line(), 4u) << e.what();
    }
}

TEST(StateFile, WrittenAndReadBackWhole) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    EXPECT_FALSE(readStateFile(path, awkwardDriver()).has_value()) << "no file: no state, and no error";
    writeStateFile(path, awkwardState());
    EXPECT_EQ(contentsOf(path), stateText(awkwardState()));
    const auto read = readStateFile(path, awkwardDriver());
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == awkwardState());
    writeStateFile(path, KeptState{});  // replaced whole by a shorter one
    EXPECT_EQ(contentsOf(path), stateText(KeptState{}));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.state"}) << "no temporary file left beside it";
}

// A file that is not this program's whole state file is refused, and left as it was.
void expectRefusedAndKept(const std::string &path, const std::string &bytes, size_t line, const std::string &why,
                          const Capabilities &driver = awkwardDriver(), const std::string &says = "") {
    writeBytes(path, bytes);
    try {
        readStateFile(path, driver);
        ADD_FAILURE() << why << ": read as a state: " << bytes;
    } catch (const StateFileError &e) {
        EXPECT_EQ(e.line(), line) << why << ": " << e.what();
        const std::string prefix = path + ":" + std::to_string(line) + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << why << ": " << e.what();
        EXPECT_NE(std::string(e.what()).find(says), std::string::npos) << why << ": " << e.what();
    }
    EXPECT_EQ(contentsOf(path), bytes) << why << ": the file was changed";
}

TEST(StateFile, ACutAtAnyByteIsRefusedAndLeftAsItWas) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    const std::pair<KeptState, Capabilities> cases[] = {{awkwardState(), awkwardDriver()},
                                                        {state_test::keptStateNumbered(5), state_test::keptStateDriver()}};
    for (const auto &[state, driver] : cases) {
        const std::string whole = stateText(state);
        size_t refused = 0;
        for (size_t length = 0; length < whole.size(); ++length) {
            writeBytes(path, whole.substr(0, length));
            try {
                readStateFile(path, driver);
                ADD_FAILURE() << "the first " << length << " of " << whole.size() << " bytes read as a state";
            } catch (const StateFileError &e) {
                ++refused;
                EXPECT_EQ(std::string(e.what()).rfind(path + ":", 0), 0u) << e.what();
            }
            ASSERT_EQ(contentsOf(path), whole.substr(0, length)) << "the cut file was changed";
        }
        EXPECT_EQ(refused, whole.size());
        writeBytes(path, whole);
        EXPECT_TRUE(readStateFile(path, driver) == state) << "and the whole one reads";
    }
}

TEST(StateFile, AFileCutBeforeItsEndLineSaysSoOnNoLine) {
    const TempFolder folder;
    const std::string whole = stateText(awkwardState());
    const std::string withoutEnd = whole.substr(0, whole.rfind("end "));
    expectRefusedAndKept(folder.file("kept.state"), withoutEnd, 0, "no end line");
    expectRefusedAndKept(folder.file("kept.state"), "", 0, "empty");
}

TEST(StateFile, AForeignFileIsRefusedOnItsFirstLine) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    const std::string body = stateText(awkwardState()).substr(std::string("ptzhost state 2\n").size());
    const std::pair<std::string, const char *> foreign[] = {
        {"{\"devices\": []}\n", "JSON"},
        {"[devices]\n1 = tcp:127.0.0.1:4001\n", "INI"},
        {"ptzhost state 3\n" + body, "a later format"},
        {"ptzhost state 2 \n" + body, "a first line with more on it"},
        {"ptzhost state 2\r\n" + body, "line breaks made CR LF"},
        {"\xEF\xBB\xBFptzhost state 2\n" + body, "a byte order mark before it"},
        {std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), "a program"},
        {"ptzhost", "only the start of the first line"},
    };
    for (const auto &[bytes, why] : foreign) expectRefusedAndKept(path, bytes, 1, why);
}

TEST(StateFile, ADamagedLineIsNamed) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    KeptState state;
    state.devices.push_back({"1", "tcp:127.0.0.1:4001", {{"Address", "9"}, {"Name", "Hall"}}, {{5, "Door", PtzAxes{1, 2, 3}}}});
    state.devices.push_back({"2", "tcp:127.0.0.1:4002", {}, {}});
    const std::string whole = stateText(state);
    // line: 1 first, 2 device, 3-4 parameters, 5 preset, 6 device, 7 end
    std::vector<std::string> lines;
    std::istringstream in(whole);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    ASSERT_EQ(lines.size(), 7u);
    const auto with = [&](size_t line, const std::string &text) {
        std::string out;
        for (size_t i = 0; i < lines.size(); ++i) out += (i + 1 == line ? text : lines[i]) + "\n";
        return out;
    };
    const struct {
        size_t line;
        std::string text;
        const char *why;
    } damaged[] = {
        {2, R"(devise "1" "tcp:127.0.0.1:4001")", "an unknown record"},
        {2, R"(device "1 "tcp:127.0.0.1:4001")", "a quote lost"},
        {2, R"(device "1""tcp:127.0.0.1:4001")", "a space lost"},
        {3, R"(parameter "Address" "9" "10")", "more than the record holds"},
        {3, R"(parameter "Add\qress" "9")", "an unknown escape"},
        {3, R"(parameter "Address" "9\x4")", "a cut hex escape"},
        {3, "parameter \"Address\" \"9\t\"", "a control byte written as itself"},
        {4, R"(parameter "Name")", "a value lost"},
        {5, R"(preset 5x "Door")", "a preset number with a letter"},
        {5, R"(preset 2147483648 "Door")", "a preset number beyond 32 bits"},
        {5, R"(preset 05 "Door")", "a preset number not as written"},
        {5, R"(preset 5 "Door" at 1 2)", "a position without its zoom"},
        {5, R"(preset 5 "Door" at 1 2 3 4)", "a position with a fourth number"},
        {5, R"(preset 5 "Door" on 1 2 3)", "a position not introduced by at"},
        {5, R"(preset 5 "Door" at 1 2 x)", "a position that is no number"},
        {5, R"(preset 5 "Door" at 1 2 2147483648)", "a position beyond 32 bits"},
        {5, "", "a line emptied"},
        {7, "end 6", "the end line without its check sum"},
        {7, "end 5 " + lines[6].substr(6), "the end line counting the wrong lines"},
        // Well-formed, but not what was written: only the check sum can tell.
        {7, "end 6 00000000", "the check sum changed"},
    };
    for (const auto &d : damaged) expectRefusedAndKept(path, with(d.line, d.text), d.line, d.why, smallDriver());
    std::string edited = whole;
    edited.replace(edited.find("Hall"), 4, "Hull");
    expectRefusedAndKept(path, edited, 7, "a text changed: the end line's check sum no longer matches", smallDriver());
    expectRefusedAndKept(path, with(2, lines[1] + "\n" + lines[1]), 8, "a line repeated: the count no longer matches",
                         smallDriver());
    expectRefusedAndKept(path, whole + "\n", 8, "text after the end line", smallDriver());
    expectRefusedAndKept(path, whole + whole, 8, "the file twice", smallDriver());
}

// A well-formed, whole file (its check sum right) that holds what no command
// could have made: refused, naming the line and the bound. Each case changes
// one thing of a sound state: device 1 on lines 2-4 (its parameter, its preset).
TEST(StateFile, WhatIsBeyondTheBoundsOfACommandIsRefusedOnItsLine) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    const auto sound = [] {
        KeptState state;
        state.devices.push_back({"1", "tcp:127.0.0.1:4001", {{"Address", "9"}}, {{5, "Door", {}}}});
        return state;
    };
    Capabilities noPresets = smallDriver();
    noPresets.presets.reset();
    Capabilities manyPresets = smallDriver();
    manyPresets.presets = PresetRange{1, 5000};
    const struct Case {
        const char *why;
        std::function<void(KeptState &)> change;
        size_t line;
        const char *says;
        Capabilities driver;
    } cases[] = {
        {"a preset name over 64 bytes", [](KeptState &s) { s.devices[0].presets[0].name = std::string(65, 'n'); }, 4,
         "65 bytes, more than the 64", smallDriver()},
        {"a 2,000-byte preset name", [](KeptState &s) { s.devices[0].presets[0].name = std::string(2000, 'n'); }, 4,
         "more than the 64", smallDriver()},
        {"a preset name with a control character", [](KeptState &s) { s.devices[0].presets[0].name = "Door\x01"; }, 4,
         "not UTF-8 text without control characters", smallDriver()},
        {"a preset name that is not UTF-8", [](KeptState &s) { s.devices[0].presets[0].name = "Door \xFF"; }, 4,
         "not UTF-8 text", smallDriver()},
        {"a preset above the driver's range", [](KeptState &s) { s.devices[0].presets[0].number = 23; }, 4,
         "outside the driver's presets, 1 to 22", smallDriver()},
        {"a preset below the driver's range", [](KeptState &s) { s.devices[0].presets[0].number = 0; }, 4,
         "outside the driver's presets", smallDriver()},
        {"a preset of a driver that advertises none", [](KeptState &) {}, 4, "advertises no presets", noPresets},
        {"presets out of order", [](KeptState &s) { s.devices[0].presets.insert(s.devices[0].presets.begin(), {7, "", {}}); },
         5, "ascending order", smallDriver()},
        {"a preset twice", [](KeptState &s) { s.devices[0].presets.push_back({5, "again", {}}); }, 5, "after preset 5",
         smallDriver()},
        {"more presets than a device keeps",
         [](KeptState &s) {
             s.devices[0].presets.clear();
             for (int32_t n = 1; n <= 4097; ++n) s.devices[0].presets.push_back({n, "", {}});
         },
         4 + 4096, "more than 4096 presets", manyPresets},
        {"a parameter the driver does not have", [](KeptState &s) { s.devices[0].parameters[0].name = "Zoom"; }, 3,
         "not one of the driver's (its parameters: Address, Name)", smallDriver()},
        {"a parameter twice", [](KeptState &s) { s.devices[0].parameters.push_back({"Address", "10"}); }, 4,
         "again for this device", smallDriver()},
        {"a parameter value over 4096 bytes", [](KeptState &s) { s.devices[0].parameters[0].value = std::string(4097, 'v'); },
         3, "4097 bytes, more than the 4096", smallDriver()},
        {"a 10 KB parameter value", [](KeptState &s) { s.devices[0].parameters[0].value = std::string(10240, 'v'); }, 3,
         "more than the 4096", smallDriver()},
        {"a parameter value with a zero byte",
         [](KeptState &s) { s.devices[0].parameters[0].value = std::string("9\0", 2); }, 3, "zero byte", smallDriver()},
        {"a device id of zero", [](KeptState &s) { s.devices[0].id = "0"; }, 2, "device id '0'", smallDriver()},
        {"a device id with a leading zero", [](KeptState &s) { s.devices[0].id = "01"; }, 2, "device id", smallDriver()},
        {"a device id that is a name", [](KeptState &s) { s.devices[0].id = "hall"; }, 2, "device id", smallDriver()},
        {"an empty device id", [](KeptState &s) { s.devices[0].id = ""; }, 2, "device id", smallDriver()},
        {"a device id of ten digits", [](KeptState &s) { s.devices[0].id = "1234567890"; }, 2, "device id", smallDriver()},
        {"a negative device id", [](KeptState &s) { s.devices[0].id = "-1"; }, 2, "device id", smallDriver()},
        {"an empty URI", [](KeptState &s) { s.devices[0].uri = ""; }, 2, "URI is empty", smallDriver()},
        {"a URI over 1024 bytes", [](KeptState &s) { s.devices[0].uri = "tcp:" + std::string(1100, 'h') + ":1"; }, 2,
         "more than the 1024", smallDriver()},
        {"a URI with a line break", [](KeptState &s) { s.devices[0].uri = "tcp:a\nb:1"; }, 2, "URI is not UTF-8 text",
         smallDriver()},
        {"more devices than a file keeps",
         [](KeptState &s) {
             s.devices.clear();
             for (int d = 1; d <= 65537; ++d) s.devices.push_back({std::to_string(d), "log", {}, {}});
         },
         65538, "65537 devices are more than the 65536", smallDriver()},
    };
    for (const Case &c : cases) {
        KeptState state = sound();
        c.change(state);
        expectRefusedAndKept(path, stateText(state), c.line, c.why, c.driver, c.says);
    }
    // And the sound state itself, and one at every bound, are read.
    KeptState atTheBounds = sound();
    atTheBounds.devices[0].presets = {{1, std::string(64, 'n'), {}}, {22, "\xEF\xBF\xBD", {}}};
    atTheBounds.devices[0].parameters = {{"Name", std::string(4096, 'v')}, {"Address", ""}};
    atTheBounds.devices[0].id = "999999999";
    atTheBounds.devices[0].uri = "tcp:" + std::string(1018, 'h') + ":1";
    for (const KeptState &state : {sound(), atTheBounds}) {
        writeBytes(path, stateText(state));
        EXPECT_TRUE(readStateFile(path, smallDriver()) == state);
    }
}

// A state larger than the reader takes is never written: the file stays as it was.
TEST(StateFile, AStateTooLargeToReadIsNotWritten) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    writeStateFile(path, awkwardState());
    KeptState huge;
    for (int d = 1; d <= 5000; ++d) {
        huge.devices.push_back({std::to_string(d), "log", {{"Address", std::string(4000, 'v')}}, {}});
    }
    ASSERT_GT(stateText(huge).size(), 16u << 20);
    try {
        writeStateFile(path, huge);
        ADD_FAILURE() << "a state the reader refuses was written";
    } catch (const std::system_error &e) {
        EXPECT_EQ(e.code().value(), EFBIG) << e.what();
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
    EXPECT_EQ(contentsOf(path), stateText(awkwardState()));
}

TEST(StateFile, ARecordBeforeAnyDeviceIsNamed) {
    const TempFolder folder;
    const std::string body = "ptzhost state 2\npreset 5 \"Door\"\n";
    expectRefusedAndKept(folder.file("kept.state"), body, 2, "a preset of no device");
}

TEST(StateFile, WhatCannotBeReadIsAStateFileErrorNamingTheFile) {
    const TempFolder folder;
    const std::string path = folder.file("a folder");
    fs::create_directory(path);
    try {
        readStateFile(path, awkwardDriver());
        ADD_FAILURE() << "a folder read as a state";
    } catch (const StateFileError &e) {
        EXPECT_EQ(std::string(e.what()).rfind(path + ":0: ", 0), 0u) << e.what();
    }
}

TEST(StateFile, AFailedWriteThrowsNamingTheFileAndLeavesNoTemporary) {
    const TempFolder folder;
    // Nothing to write into: the folder does not exist.
    const std::string nowhere = folder.file("missing") + "/kept.state";
    try {
        writeStateFile(nowhere, awkwardState());
        ADD_FAILURE() << "written into a folder that does not exist";
    } catch (const std::system_error &e) {
        EXPECT_NE(std::string(e.what()).find(nowhere), std::string::npos) << e.what();
    }
    // The target is a folder that holds a file: it cannot be replaced, and stays as it was.
    const std::string target = folder.file("kept.state");
    fs::create_directory(target);
    writeBytes(target + "/inside", "kept");
    try {
        writeStateFile(target, awkwardState());
        ADD_FAILURE() << "a folder replaced by a state file";
    } catch (const std::system_error &e) {
        EXPECT_NE(std::string(e.what()).find(target), std::string::npos) << e.what();
    }
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_EQ(contentsOf(target + "/inside"), "kept");
    EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.state"}) << "a temporary file was left behind";
}

}  // namespace
