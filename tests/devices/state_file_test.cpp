// The kept-state file: its text round-trips any bytes, and a file cut short,
// damaged or not ours is refused with the line named and left as it was.
#include "devices/state_file.h"
#include "kept_states.h"
#include "temp_folder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

namespace {

using pddll::host::devices::KeptDevice;
using pddll::host::devices::KeptState;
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

std::string allBytes() {
    std::string bytes;
    for (int b = 0; b < 256; ++b) bytes += static_cast<char>(b);
    return bytes;
}

// Two devices, texts of every awkward kind, numbers at their limits.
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
                        {"not UTF-8", "\x80 \xC0\x80 \xED\xA0\x80 \xF5\x80\x80\x80 \xE2\x82 \xFF"},
                        {std::string("zero\0byte", 9), std::string("\0", 1)},
                        {"Address", "10"}};  // set again: both kept, in order
    first.presets = {{INT32_MIN, "lowest", {}}, {-1, "", {}}, {0, "zero", {}}, {5, "Door \"A\"\n", {}}, {INT32_MAX, "highest", {}}};
    KeptDevice second;
    second.id = "2 \"two\"";
    second.uri = "tcp:[::1]:4002";
    KeptDevice third;
    third.id = "3";
    third.uri = "log";
    third.presets = {{22, "\xC3\xA9t\xC3\xA9", {}}};
    state.devices = {first, second, third};
    return state;
}

TEST(StateText, RoundTripsAwkwardTextsAndNumbers) {
    const KeptState cases[] = {KeptState{}, awkwardState(), state_test::keptStateNumbered(41)};
    for (const KeptState &state : cases) {
        const std::string text = stateText(state);
        EXPECT_TRUE(parseStateText(text, "kept.state") == state) << text;
        EXPECT_EQ(stateText(parseStateText(text, "kept.state")), text) << "the text of a state is one text";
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
    EXPECT_EQ(lines.front(), "ptzhost state 1");
    EXPECT_EQ(lines[1], R"(device "1" "serial:/dev/ttyUSB0:9600")");
    EXPECT_EQ(lines[4], R"(parameter "quote \" and backslash \\" "\\x41 is no escape here, \\\" neither")");
    EXPECT_EQ(lines[5], R"(parameter "lines\nand\r\nreturns\tand tabs" "end 3 00000000\nptzhost state 1\n")");
    EXPECT_EQ(lines[7], "parameter \"UTF-8\" \"Tür, 東京, \xF0\x9F\x8E\xA5\"") << "well-formed UTF-8 stays readable";
    EXPECT_EQ(lines[8], R"(parameter "not UTF-8" "\x80 \xC0\x80 \xED\xA0\x80 \xF5\x80\x80\x80 \xE2\x82 \xFF")");
    EXPECT_EQ(lines[9], R"(parameter "zero\x00byte" "\x00")");
    EXPECT_EQ(lines[11], R"(preset -2147483648 "lowest")");
    EXPECT_EQ(lines[14], R"(preset 5 "Door \"A\"\n")");
    EXPECT_EQ(lines[16], R"(device "2 \"two\"" "tcp:[::1]:4002")");
    EXPECT_EQ(lines.back().substr(0, 7), "end " + std::to_string(records - 1) + " ");
}

// The whole text of a small state, its check sum the CRC-32 (as zlib's) of the lines before the end.
TEST(StateText, SmallStateAsWritten) {
    KeptState state;
    state.devices.push_back({"1", "tcp:127.0.0.1:4001", {{"Address", "9"}}, {{5, "Door \"A\"", {}}}});
    EXPECT_EQ(stateText(state),
              "ptzhost state 1\n"
              "device \"1\" \"tcp:127.0.0.1:4001\"\n"
              "parameter \"Address\" \"9\"\n"
              "preset 5 \"Door \\\"A\\\"\"\n"
              "end 4 a9b1d732\n");
}

TEST(StateFile, WrittenAndReadBackWhole) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    EXPECT_FALSE(readStateFile(path).has_value()) << "no file: no state, and no error";
    writeStateFile(path, awkwardState());
    EXPECT_EQ(contentsOf(path), stateText(awkwardState()));
    const auto read = readStateFile(path);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(*read == awkwardState());
    writeStateFile(path, KeptState{});  // replaced whole by a shorter one
    EXPECT_EQ(contentsOf(path), stateText(KeptState{}));
    EXPECT_EQ(folder.names(), std::vector<std::string>{"kept.state"}) << "no temporary file left beside it";
}

// A file that is not this program's whole state file is refused, and left as it was.
void expectRefusedAndKept(const std::string &path, const std::string &bytes, size_t line, const std::string &why) {
    writeBytes(path, bytes);
    try {
        readStateFile(path);
        ADD_FAILURE() << why << ": read as a state: " << bytes;
    } catch (const StateFileError &e) {
        EXPECT_EQ(e.line(), line) << why << ": " << e.what();
        const std::string prefix = path + ":" + std::to_string(line) + ": ";
        EXPECT_EQ(std::string(e.what()).substr(0, prefix.size()), prefix) << why << ": " << e.what();
    }
    EXPECT_EQ(contentsOf(path), bytes) << why << ": the file was changed";
}

TEST(StateFile, ACutAtAnyByteIsRefusedAndLeftAsItWas) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    for (const KeptState &state : {awkwardState(), state_test::keptStateNumbered(5)}) {
        const std::string whole = stateText(state);
        size_t refused = 0;
        for (size_t length = 0; length < whole.size(); ++length) {
            writeBytes(path, whole.substr(0, length));
            try {
                readStateFile(path);
                ADD_FAILURE() << "the first " << length << " of " << whole.size() << " bytes read as a state";
            } catch (const StateFileError &e) {
                ++refused;
                EXPECT_EQ(std::string(e.what()).rfind(path + ":", 0), 0u) << e.what();
            }
            ASSERT_EQ(contentsOf(path), whole.substr(0, length)) << "the cut file was changed";
        }
        EXPECT_EQ(refused, whole.size());
        writeBytes(path, whole);
        EXPECT_TRUE(readStateFile(path) == state) << "and the whole one reads";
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
    const std::string body = stateText(awkwardState()).substr(std::string("ptzhost state 1\n").size());
    const std::pair<std::string, const char *> foreign[] = {
        {"{\"devices\": []}\n", "JSON"},
        {"[devices]\n1 = tcp:127.0.0.1:4001\n", "INI"},
        {"ptzhost state 2\n" + body, "a later format"},
        {"ptzhost state 1 \n" + body, "a first line with more on it"},
        {"ptzhost state 1\r\n" + body, "line breaks made CR LF"},
        {"\xEF\xBB\xBFptzhost state 1\n" + body, "a byte order mark before it"},
        {std::string("\x7F" "ELF\x02\x01\x01\0\0\0", 10), "a program"},
        {"ptzhost", "only the start of the first line"},
    };
    for (const auto &[bytes, why] : foreign) expectRefusedAndKept(path, bytes, 1, why);
}

TEST(StateFile, ADamagedLineIsNamed) {
    const TempFolder folder;
    const std::string path = folder.file("kept.state");
    KeptState state;
    state.devices.push_back({"1", "tcp:127.0.0.1:4001", {{"Address", "9"}, {"Name", "Hall"}}, {{5, "Door", {}}}});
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
        {5, "", "a line emptied"},
        {7, "end 6", "the end line without its check sum"},
        {7, "end 5 " + lines[6].substr(6), "the end line counting the wrong lines"},
        // Well-formed, but not what was written: only the check sum can tell.
        {7, "end 6 00000000", "the check sum changed"},
    };
    for (const auto &d : damaged) expectRefusedAndKept(path, with(d.line, d.text), d.line, d.why);
    std::string edited = whole;
    edited.replace(edited.find("Hall"), 4, "Hull");
    expectRefusedAndKept(path, edited, 7, "a text changed: the end line's check sum no longer matches");
    expectRefusedAndKept(path, with(2, lines[1] + "\n" + lines[1]), 8, "a line repeated: the count no longer matches");
    expectRefusedAndKept(path, whole + "\n", 8, "text after the end line");
    expectRefusedAndKept(path, whole + whole, 8, "the file twice");
}

TEST(StateFile, ARecordBeforeAnyDeviceIsNamed) {
    const TempFolder folder;
    const std::string body = "ptzhost state 1\npreset 5 \"Door\"\n";
    expectRefusedAndKept(folder.file("kept.state"), body, 2, "a preset of no device");
}

TEST(StateFile, WhatCannotBeReadIsAStateFileErrorNamingTheFile) {
    const TempFolder folder;
    const std::string path = folder.file("a folder");
    fs::create_directory(path);
    try {
        readStateFile(path);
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
