// The device's report lines, exactly as documented, and its replies.
#include "simulated_device/simulated_device.h"

#include <gtest/gtest.h>

#include <sstream>

namespace {

using namespace std::string_literals;
using pddll::device::SimulatedDevice;
using pddll::device::MoveMode;
using pddll::device::ReportFormat;
using pddll::device::DeviceOptions;
using pddll::device::Time;

const Time t0 = Time{} + std::chrono::hours(1);

std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

DeviceOptions positionMoves() {
    DeviceOptions options;
    options.moves = MoveMode::position;
    return options;
}

TEST(DeviceReport, TextLines) {
    std::ostringstream report;
    SimulatedDevice device(positionMoves(), report);
    device.receive("init1234sto-- 22\0aux--  7\0goto-  9\0xym--10.  5.100event"s, t0);
    EXPECT_EQ(lines(report.str()),
              (std::vector<std::string>{
                  "init [69 6E 69 74 31 32 33 34] ok | pan 0 tilt 0 zoom 0 | presets - | aux - | commands 1 events 0 unreadable 0",
                  "store 22 [73 74 6F 2D 2D 20 32 32 00] ok | pan 0 tilt 0 zoom 0 | presets 22 | aux - | commands 2 events 0 unreadable 0",
                  "aux 7 [61 75 78 2D 2D 20 20 37 00] ok | pan 0 tilt 0 zoom 0 | presets 22 | aux Sleep | commands 3 events 0 unreadable 0",
                  "goto 9 [67 6F 74 6F 2D 20 20 39 00] preset 9 not stored | pan 0 tilt 0 zoom 0 | presets 22 | aux Sleep | commands 4 events 0 unreadable 0",
                  "unreadable 2 bytes [78 79] not a command | pan 0 tilt 0 zoom 0 | presets 22 | aux Sleep | commands 4 events 0 unreadable 2",
                  "move -10 5 100 [6D 2D 2D 31 30 2E 20 20 35 2E 31 30 30] ok | pan -10 tilt 5 zoom 100 | presets 22 | aux Sleep | commands 5 events 0 unreadable 2",
                  "event [65 76 65 6E 74] ok | pan -10 tilt 5 zoom 100 | presets 22 | aux Sleep | commands 6 events 1 unreadable 2",
              }));
}

TEST(DeviceReport, JsonLines) {
    std::ostringstream report;
    DeviceOptions options;
    options.format = ReportFormat::json;
    SimulatedDevice device(options, report);
    device.reportConnection(true, "127.0.0.1:5000");
    device.receive("goto- -5\0aux--  1\0zsto-- 22\0"s, t0);
    device.reportConnection(false, "127.0.0.1:5000");
    EXPECT_EQ(lines(report.str()),
              (std::vector<std::string>{
                  R"({"connection":"open","peer":"127.0.0.1:5000"})",
                  R"({"command":"goto","args":[-5],"bytes":"67 6F 74 6F 2D 20 2D 35 00","ok":false,"note":"preset -5 not stored","pan":0,"tilt":0,"zoom":0,"speed":[0,0,0],"presets":[],"aux":null,"commands":1,"events":0,"unreadable":0})",
                  R"({"command":"aux","args":[1],"bytes":"61 75 78 2D 2D 20 20 31 00","ok":true,"note":"","pan":0,"tilt":0,"zoom":0,"speed":[0,0,0],"presets":[],"aux":"Loop","commands":2,"events":0,"unreadable":0})",
                  R"({"command":"unreadable","args":[],"bytes":"7A","ok":false,"note":"not a command","pan":0,"tilt":0,"zoom":0,"speed":[0,0,0],"presets":[],"aux":"Loop","commands":2,"events":0,"unreadable":1})",
                  R"({"command":"store","args":[22],"bytes":"73 74 6F 2D 2D 20 32 32 00","ok":true,"note":"","pan":0,"tilt":0,"zoom":0,"speed":[0,0,0],"presets":[22],"aux":"Loop","commands":3,"events":0,"unreadable":1})",
                  R"({"connection":"closed","peer":"127.0.0.1:5000"})",
              }));
}

TEST(DeviceReport, SpeedModeShowsSpeedsAndFractionalPositions) {
    std::ostringstream report;
    DeviceOptions options;
    options.moves = MoveMode::speed;
    SimulatedDevice device(options, report);
    device.receive("m-  3.  0. -1", t0);
    device.idle(t0 + options.idleGap);
    device.receive("event", t0 + std::chrono::milliseconds(1500));
    const auto out = lines(report.str());
    ASSERT_EQ(out.size(), 2u) << report.str();
    EXPECT_NE(out[0].find("| pan 0 tilt 0 zoom 0 | speed 3 0 -1 |"), std::string::npos) << out[0];
    // 1.5 s at 3 and -1 a second, counted from the move (read at the idle gap, 5 ms in).
    EXPECT_NE(out[1].find("| pan 4.485 tilt 0 zoom -1.495 | speed 3 0 -1 |"), std::string::npos) << out[1];
}

TEST(DeviceReplies, OkForACommandErrForARefusalOrUnreadableBytes) {
    std::ostringstream report;
    DeviceOptions options;
    options.reply = true;
    SimulatedDevice device(options, report);
    EXPECT_EQ(device.receive("init1234goto-  9\0xx"s, t0), "OK\r\nERR\r\n");
    EXPECT_EQ(device.idle(t0 + options.idleGap), "ERR\r\n");
    options.reply = false;
    SimulatedDevice quiet(options, report);
    EXPECT_EQ(quiet.receive("init1234", t0), "");
}

TEST(SimulatedDeviceState, HeadStateOutlastsTheStreamButACutCommandDoesNot) {
    std::ostringstream report;
    SimulatedDevice device(positionMoves(), report);
    device.receive("m- 10. 20. 30sto--  4\0goto-"s, t0);
    device.endOfStream(t0);
    device.receive("  4\0goto-  4\0"s, t0);
    EXPECT_EQ(device.head().position(), (pddll::device::Position{10, 20, 30}));
    EXPECT_EQ(device.head().presets().count(4), 1u);
    EXPECT_EQ(device.head().unreadableBytes(), 9u) << "the cut goto- and the orphaned tail";
    EXPECT_EQ(device.head().commands(), 3u);
}

}  // namespace
