// The example driver of a binary protocol as a host meets it: ptzhost's
// checks natively and (the win32 build's DLL) under Wine, and a session
// through ptzhost run to ptzdevice --frames, which reads its frames and
// answers from a replies file.
#include "device_process.h"

#include "support/shell_command.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <unistd.h>

namespace {

using ptzdevice_test::DeviceProcess;
using namespace std::chrono_literals;

using Outcome = test_support::CommandOutcome;
using test_support::shellCommand;

const std::string kWin32Dir = WIN32_BUILD_DIR;
const std::string kDll = kWin32Dir + "/bin/framed.dll";

TEST(FramedDriver, PassesEveryCheckNatively) {
    const Outcome check = shellCommand(std::string(PTZHOST) + " check " + FRAMED_DRIVER);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find(" passed, 0 failed, 0 warned"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("presets 1-64, 6 aux functions, 2 parameters, 4 controls"), std::string::npos)
        << check.output;
    EXPECT_NE(check.output.find("3 models"), std::string::npos) << check.output;
}

TEST(FramedDriver, PassesEveryCheckAsADllUnderWine) {
    if (access(kDll.c_str(), F_OK) != 0 || access((kWin32Dir + "/bin/ptzhost-driver.exe").c_str(), F_OK) != 0) {
        GTEST_SKIP() << "no win32 build at " << kWin32Dir;
    }
    if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "Wine is not installed";
    const Outcome check = shellCommand("PTZHOST_WINEPREFIX=" PTZHOST_TEST_WINEPREFIX " " + std::string(PTZHOST) +
                                       " check " + kDll + " --driver-process " + kWin32Dir +
                                       "/bin/ptzhost-driver.exe --timeout 60");
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find(" passed, 0 failed, 0 warned"), std::string::npos) << check.output;
    EXPECT_NE(check.output.find("PASS  calling-convention"), std::string::npos) << check.output;
    EXPECT_EQ(check.output.find("does not apply"), std::string::npos) << "the DLL's own checks ran: " << check.output;
}

// A value of a JSON report line: a number, a literal or a quoted text.
std::string field(const std::string &line, const std::string &name) {
    const std::regex pattern("\"" + name + "\":(\"[^\"]*\"|[^,}]+)");
    std::smatch match;
    return std::regex_search(line, match, pattern) ? match[1].str() : "<no " + name + ">";
}

// The session through ptzhost run, natively and (the DLL) under Wine.
class FramedSession : public ::testing::TestWithParam<bool> {};

TEST_P(FramedSession, ArrivesAsFramesAndTheRepliesComeBack) {
    const bool dll = GetParam();
    std::string driver = FRAMED_DRIVER;
    if (dll) {
        if (access(kDll.c_str(), F_OK) != 0 || access((kWin32Dir + "/bin/ptzhost-driver.exe").c_str(), F_OK) != 0) {
            GTEST_SKIP() << "no win32 build at " << kWin32Dir;
        }
        if (std::system("command -v wine >/dev/null 2>&1") != 0) GTEST_SKIP() << "Wine is not installed";
        driver = kDll + " --driver-process " + kWin32Dir + "/bin/ptzhost-driver.exe --timeout 60";
    }
    DeviceProcess device({"--listen", "127.0.0.1:0", "--frames", "--frame-end", "FF", "--frame-start", "80-8F",
                          "--replies", FRAMED_REPLIES, "--json"});
    const auto listening = device.readLine();
    std::smatch match;
    static const std::regex address("^listening on (127\\.0\\.0\\.1:[0-9]+)$");
    ASSERT_TRUE(listening && std::regex_match(*listening, match, address)) << listening.value_or("<nothing>");

    const Outcome run = shellCommand(std::string(dll ? "PTZHOST_WINEPREFIX=" PTZHOST_TEST_WINEPREFIX " " : "") + PTZHOST +
                                     " run " + driver + " --device tcp:" +
                                     match[1].str() +
                                     " --reply-wait 0.2 goto 5 store 64 aux 6 move -3 30 4660 'event 12 Hi!' "
                                     "'event 13 2' 'event address 3' goto 1 goto 65 'event 11 1' 'event 14 -90'");
    ASSERT_EQ(run.status, 0) << run.output;
    // Each arrives as the frame the driver's protocol gives it, answered by the
    // rule on that line of the replies file.
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"81 01 00 01 FF", "5"},                     // init
        {"81 01 04 3F 02 04 FF", "6"},               // goto 5
        {"81 01 04 3F 01 3F FF", "6"},               // store 64
        {"81 01 04 60 06 FF", "7"},                  // aux 6
        {"81 01 06 01 03 18 01 01 FF", "8"},         // pan 3 left, tilt 30 up (at most maxSpeed 24)
        {"81 01 04 47 01 02 03 04 FF", "9"},         // zoom 4660 = 0x1234, a nibble each
        {"81 01 04 73 48 69 21 FF", "10"},            // the title text box
        {"81 01 04 35 02 FF", "11"},                  // the scene combo box, key 2
        {"83 01 04 3F 02 00 FF", "6"},               // goto 1, now to camera 3
        {"83 01 06 04 FF", "12"},                     // the Home button
        {"83 01 06 02 01 00 0E 18 FF", "13"},         // pan to -90 degrees: 270 = 0x10E, checksum 0x18
    };
    for (const auto &[frame, rule] : expected) {
        const auto line = device.readLineWith("\"frame\"");
        ASSERT_TRUE(line.has_value()) << "no frame " << frame << "\n" << run.output;
        EXPECT_EQ(field(*line, "frame"), "\"" + frame + "\"") << *line;
        EXPECT_EQ(field(*line, "cut"), "\"end\"") << *line;
        EXPECT_EQ(field(*line, "rule"), rule) << *line;
    }
    EXPECT_FALSE(device.readLineWith("\"frame\"", 300ms)) << "goto 65 is refused and must send nothing";
    EXPECT_NE(run.output.find("goto 65: pddll_execute(handle, 102, 65) -> -2 (pddll_errRefused)"), std::string::npos)
        << run.output;
    // The device's answers reached ptzhost: the acknowledgement and the completion.
    EXPECT_NE(run.output.find("90 41 FF 90 51 FF"), std::string::npos) << run.output;
}

INSTANTIATE_TEST_SUITE_P(Builds, FramedSession, ::testing::Bool(),
                         [](const auto &info) { return info.param ? "Dll" : "Native"; });

// Why the build has no win32 side to run under Wine, or "" when it has.
std::string noWin32Build(const std::vector<std::string> &dlls) {
    for (const auto &file : dlls) {
        if (access(file.c_str(), F_OK) != 0) return "no " + file + " (no win32 build at " + kWin32Dir + ")";
    }
    if (access((kWin32Dir + "/bin/ptzhost-driver.exe").c_str(), F_OK) != 0) return "no win32 build at " + kWin32Dir;
    if (std::system("command -v wine >/dev/null 2>&1") != 0) return "Wine is not installed";
    return "";
}

// ptzhost with a DLL's driver process under Wine in the tests' prefix.
const std::string kUnderWine = "PTZHOST_WINEPREFIX=" PTZHOST_TEST_WINEPREFIX " PTZHOST_DRIVER_PROCESS_WIN32=" + kWin32Dir +
                               "/bin/ptzhost-driver.exe ";

// A fault planted in the framed driver's bytes (framed/CMakeLists.txt):
// every check passes it, the good driver's transcript and ptzhost diff do not.
struct PlantedFault {
    const char *fault;         // the driver framed_<fault>_fault
    const char *transcript;    // the good driver's transcript that holds the step
    const char *step;          // a step replay finds differing
    const char *expected;      // that step's bytes, as the transcript has them
    const char *actual;        // and as the faulty driver sends them
    const char *differingCall; // a call of diff's corpus it names
};

void PrintTo(const PlantedFault &fault, std::ostream *out) { *out << fault.fault; }

class PlantedFaults : public ::testing::TestWithParam<std::tuple<PlantedFault, bool>> {};

TEST_P(PlantedFaults, CheckPassesAndTheTranscriptAndDiffFail) {
    const auto &[fault, dll] = GetParam();
    std::string good = FRAMED_DRIVER, faulty = std::string(FRAMED_FAULTS_DIR) + "/framed_" + fault.fault + "_fault.so";
    std::string prefix = "", options = "";
    if (dll) {
        good = kWin32Dir + "/bin/framed.dll";
        faulty = kWin32Dir + "/bin/framed_" + fault.fault + "_fault.dll";
        if (const std::string why = noWin32Build({good, faulty}); !why.empty()) GTEST_SKIP() << why;
        prefix = kUnderWine;
        options = " --timeout 60";
    }
    const std::string transcript = std::string(FRAMED_TRANSCRIPTS) + "/" + fault.transcript + ".transcript";

    const Outcome check = shellCommand(prefix + PTZHOST + " check " + faulty + options);
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find(" passed, 0 failed, 0 warned"), std::string::npos) << check.output;

    const Outcome passes = shellCommand(prefix + PTZHOST + " replay " + good + " " + transcript + options);
    EXPECT_EQ(passes.status, 0) << passes.output;

    const Outcome replay = shellCommand(prefix + PTZHOST + " replay " + faulty + " " + transcript + options);
    EXPECT_EQ(replay.status, 1) << replay.output;
    const std::regex differs("(^|\n)" + std::string(fault.step) + " \\(line [0-9]+\\): DIFFERS\n  callback 1 \\(sendData\\):\n"
                             "    first difference at byte [0-9]+ \\([^)]*\\)\n"
                             "    expected  " + fault.expected + "\n    actual    " + fault.actual + "\n");
    EXPECT_TRUE(std::regex_search(replay.output, differs)) << "no difference at '" << fault.step << "':\n" << replay.output;

    const Outcome diff = shellCommand(prefix + PTZHOST + " diff " + good + " " + faulty + " --shown 0" + options);
    EXPECT_EQ(diff.status, 1) << diff.output;
    EXPECT_NE(diff.output.find(std::string("\ninstance 1: ") + fault.differingCall + "\n  callback 1 (sendData):\n"),
              std::string::npos)
        << diff.output;
}

INSTANTIATE_TEST_SUITE_P(
    Faults, PlantedFaults,
    ::testing::Combine(
        ::testing::Values(
            // The checksum summed over the head byte too.
            PlantedFault{"checksum", "controls", "event 14 5", "81 01 06 02 00 00 05 0E FF", "81 01 06 02 00 00 05 0F FF",
                         "event 14 5"},
            // The zoom position without its leading zero nibbles.
            PlantedFault{"padding", "moves", "move 0 0 5", "81 01 06 01 01 01 03 03 FF 81 01 04 47 00 00 00 05 FF",
                         "81 01 06 01 01 01 03 03 FF 81 01 04 47 05 FF", "move 0 0 100"},
            // A bearing past a full turn held at 359 instead of turned.
            PlantedFault{"wrap", "controls", "event 14 370", "81 01 06 02 00 00 0A 13 FF", "81 01 06 02 01 06 07 17 FF",
                         "event 14 370"}),
        ::testing::Bool()),
    [](const auto &c) { return std::string(std::get<0>(c.param).fault) + (std::get<1>(c.param) ? "Dll" : "Native"); });

// One address kept for every instance passes every check and every
// transcript (each drives one instance); diff's two instances at once show it.
TEST(FramedDriver, AnAddressSharedByEveryInstanceShowsInDiffsTwoInstances) {
    const std::string faulty = std::string(FRAMED_FAULTS_DIR) + "/framed_shared_address_fault.so";
    const Outcome check = shellCommand(std::string(PTZHOST) + " check " + faulty);
    EXPECT_EQ(check.status, 0) << check.output;
    const Outcome replay = shellCommand(std::string(PTZHOST) + " replay " + faulty + " " + FRAMED_TRANSCRIPTS +
                                        "/controls.transcript");
    EXPECT_EQ(replay.status, 0) << replay.output;
    const Outcome diff = shellCommand(std::string(PTZHOST) + " diff " + FRAMED_DRIVER + " " + faulty + " --shown 0");
    EXPECT_EQ(diff.status, 1) << diff.output;
    // Instance 2 was given address 2; instance 3, never given one, sends as camera 2.
    EXPECT_NE(diff.output.find("instance 3: goto 1\n  callback 1 (sendData):\n    first difference at byte 1 (A 7 bytes, B 7)\n"
                               "    A  81 01 04 3F 02 00 FF\n    B  82 01 04 3F 02 00 FF\n"),
              std::string::npos)
        << diff.output;
    EXPECT_EQ(diff.output.find("instance 1: "), std::string::npos) << "one instance alone shows nothing:\n" << diff.output;
}

// The .so and the DLL of one source give the same results and bytes.
TEST(FramedDriver, TheSoAndTheDllOfOneSourceDoNotDiffer) {
    const std::string dll = kWin32Dir + "/bin/framed.dll";
    if (const std::string why = noWin32Build({dll}); !why.empty()) GTEST_SKIP() << why;
    const Outcome diff = shellCommand(kUnderWine + PTZHOST + " diff " + FRAMED_DRIVER + " " + dll + " --timeout 60");
    EXPECT_EQ(diff.status, 0) << diff.output;
    EXPECT_NE(diff.output.find(" calls compared in one instance and in two: 0 differ\n"), std::string::npos) << diff.output;
}

}  // namespace
