// ptzhost run delivering a driver's bytes to a device: our driver, through
// real loopback sockets and a pseudo-terminal, to the simulated device, and
// the faults of a device that is absent or goes away mid-session.
#include "support/shell_command.h"
#include "device_process.h"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using ptzdevice_test::DeviceProcess;
using namespace std::chrono_literals;

using Outcome = test_support::CommandOutcome;
using test_support::shellCommand;

Outcome ptzhost(const std::string &arguments) { return shellCommand(PTZHOST " " + arguments); }

const std::string kSession =
    "move 10 20 30 store 3 move -4 5 6 goto 3 aux 7 'event Acceleration 3' goto 2 exec 105 1";

// The device's JSON lines for the session's commands, in order.
std::vector<std::string> deviceLines(DeviceProcess &device, size_t count) {
    std::vector<std::string> lines;
    while (lines.size() < count) {
        const auto line = device.readLineWith("\"command\"");
        if (!line) break;
        lines.push_back(*line);
    }
    return lines;
}

// What the device read of the session: the stored position recalled, the
// aux function by name, the event counted, and nothing for the refused steps.
void expectSessionArrived(DeviceProcess &device, const Outcome &run) {
    ASSERT_EQ(run.status, 0) << run.output;
    EXPECT_NE(run.output.find("goto-  3.\"\n    delivered to "), std::string::npos) << run.output;
    const auto lines = deviceLines(device, 7);
    ASSERT_EQ(lines.size(), 7u) << run.output;
    EXPECT_NE(lines[0].find("\"command\":\"init\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[3].find("\"pan\":-4,\"tilt\":5,\"zoom\":6"), std::string::npos) << lines[3];
    EXPECT_NE(lines[4].find("\"command\":\"goto\",\"args\":[3]"), std::string::npos) << lines[4];
    EXPECT_NE(lines[4].find("\"pan\":10,\"tilt\":20,\"zoom\":30"), std::string::npos) << lines[4];
    EXPECT_NE(lines[5].find("\"aux\":\"Sleep\""), std::string::npos) << lines[5];
    EXPECT_NE(lines[6].find("\"command\":\"event\""), std::string::npos) << lines[6];
    EXPECT_NE(lines[6].find("\"events\":1"), std::string::npos) << lines[6];
    // goto 2 and command 105 send nothing: no eighth command reaches the device.
    EXPECT_FALSE(device.readLineWith("\"command\"", 300ms)) << "a refused step reached the device";
}

TEST(PtzhostDevice, SessionReachesTheDeviceOverTcp) {
    DeviceProcess device({"--listen", "127.0.0.1:0", "--json", "--reply", "--moves", "position"});
    const auto listening = device.readLine();
    ASSERT_TRUE(listening && listening->rfind("listening on 127.0.0.1:", 0) == 0) << device.standardError();
    const std::string port = listening->substr(listening->rfind(':') + 1);
    const Outcome run = ptzhost("run " DRIVER_PATH " --device tcp:127.0.0.1:" + port + " " + kSession);
    EXPECT_NE(run.output.find("device sent 4 bytes"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("4F 4B 0D 0A"), std::string::npos) << run.output;
    expectSessionArrived(device, run);
}

TEST(PtzhostDevice, SessionReachesTheDeviceOverASerialLine) {
    DeviceProcess device({"--pty", "--json", "--moves", "position"});
    const auto pty = device.readLine();
    ASSERT_TRUE(pty && pty->rfind("pty /dev/", 0) == 0) << device.standardError();
    const Outcome run = ptzhost("run " DRIVER_PATH " --device serial:" + pty->substr(4) + ":19200 " + kSession);
    expectSessionArrived(device, run);
}

// A TCP socket bound to a free port of 127.0.0.1; -1 if none could be had.
int boundLoopback(int &port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length);
    port = ntohs(address.sin_port);
    return fd;
}

// A port with nobody listening: refused before any driver call.
TEST(PtzhostDevice, AnAbsentDeviceIsNamedAndNothingRuns) {
    int port = 0;
    const int probe = boundLoopback(port);
    ASSERT_GE(probe, 0);
    close(probe);  // the port is free again, and nobody listens on it
    const Outcome run = ptzhost("run " DRIVER_PATH " --device tcp:127.0.0.1:" + std::to_string(port) + " goto 5");
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("connection refused"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("pddll_"), std::string::npos) << "nothing may run: " << run.output;

    const Outcome noPort = ptzhost("run " DRIVER_PATH " --device serial:/dev/nonexistent-port goto 5");
    EXPECT_EQ(noPort.status, 3) << noPort.output;
    const Outcome badUri = ptzhost("run " DRIVER_PATH " --device udp:1.2.3.4:5 goto 5");
    EXPECT_EQ(badUri.status, 2) << badUri.output;
}

// A device that takes the opening text and one command, then drops the
// line: the step at which the link was lost is named, and nothing after it runs.
TEST(PtzhostDevice, ADeviceThatClosesMidSessionIsNamedWithTheStep) {
    int port = 0;
    const int server = boundLoopback(port);
    ASSERT_GE(server, 0);
    ASSERT_EQ(listen(server, 1), 0);
    std::thread device([server] {
        const int client = accept(server, nullptr, nullptr);
        char received[8 + 13];  // "init1234", then one move
        if (client >= 0) {
            for (size_t got = 0; got < sizeof received;) {
                const ssize_t n = read(client, received + got, sizeof received - got);
                if (n <= 0) break;
                got += static_cast<size_t>(n);
            }
            const linger reset{1, 0};  // close with a reset, as a device that drops the line
            setsockopt(client, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
            close(client);
        }
    });
    std::string steps = " move 1 2 3";
    for (int i = 0; i < 50; ++i) steps += " goto 1";
    const Outcome run =
        ptzhost("run " DRIVER_PATH " --reply-wait 0.02 --device tcp:127.0.0.1:" + std::to_string(port) + steps);
    device.join();
    close(server);
    EXPECT_EQ(run.status, 4) << run.output;
    // Lost while waiting for replies to the move, or on the next write.
    const bool atMove = run.output.find("ptzhost: step 1 (move 1 2 3): tcp:127.0.0.1:") != std::string::npos;
    const bool atGoto = run.output.find("NOT delivered: tcp:127.0.0.1:") != std::string::npos &&
                        run.output.find("ptzhost: step 2 (goto 1): tcp:127.0.0.1:") != std::string::npos;
    EXPECT_TRUE(atMove || atGoto) << run.output;
    EXPECT_NE(run.output.find("connection reset"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("the steps after it did not run"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("close: pddll_release(handle)"), std::string::npos) << "the instance is still closed";
}

// A serial device that stops reading: its line's buffer fills, and the write
// that does not complete within --write-timeout ends the run, named.
TEST(PtzhostDevice, ADeviceThatStopsReadingTimesOut) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    char path[64];
    ASSERT_EQ(ptsname_r(master, path, sizeof path), 0);
    std::string script = std::string(BROKEN_DIR) + "/many-moves.txt";
    if (FILE *file = std::fopen(script.c_str(), "w")) {
        for (int i = 0; i < 5000; ++i) std::fprintf(file, "move %d 0 0\n", i);
        std::fclose(file);
    }
    const Outcome run = ptzhost("run " DRIVER_PATH " --reply-wait 0 --write-timeout 0.3 --device serial:" +
                                std::string(path) + " --script " + script + " 2>&1 >/dev/null");  // nobody reads the master
    close(master);
    EXPECT_EQ(run.status, 5) << run.output;
    EXPECT_NE(run.output.find("write timed out"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("ptzhost: step "), std::string::npos) << run.output;
}


// ------------------------------------- ptzhost.exe, under Wine, over TCP
// The Windows build of ptzhost drives the Windows driver in its Windows
// driver process and delivers the bytes through Winsock to the native
// simulated device: the same session arrives as from the native ptzhost.

const std::string kWin32Dir = WIN32_BUILD_DIR;

// Why ptzhost.exe cannot run here, or empty.
std::string winePtzhostMissing() {
    for (const char *file : {"/bin/ptzhost.exe", "/bin/ptzhost-driver.exe", "/bin/pddll.dll"}) {
        if (access((kWin32Dir + file).c_str(), R_OK) != 0) {
            return "no " + kWin32Dir + file + " (build the win32 preset, with scripts/build-win32-deps.sh)";
        }
    }
    if (std::system("command -v wine >/dev/null 2>&1") != 0) return "Wine is not installed";
    return "";
}

// ptzhost.exe, bounded in time, in the Wine prefix of this tree's ptzhost
// tests: the native ptzhost makes it (one command at a time) and starts its
// wineserver, which the test run ends.
Outcome winePtzhost(const std::string &arguments) {
    static const Outcome prepared = shellCommand("PTZHOST_WINEPREFIX=" PTZHOST_TEST_WINEPREFIX " " PTZHOST " info " + kWin32Dir +
                                                 "/bin/pddll.dll --driver-process " +
                                                 kWin32Dir + "/bin/ptzhost-driver.exe");
    (void)prepared;
    // As a user of the prefix, as each native ptzhost is (a shared lock on
    // PREFIX.users): the last native ptzhost to leave ends the prefix's
    // wineserver only when no one else holds it.
    return shellCommand("WINEPREFIX=" PTZHOST_TEST_WINEPREFIX " WINEDEBUG=-all flock -s " PTZHOST_TEST_WINEPREFIX
                        ".users timeout 120 wine " + kWin32Dir + "/bin/ptzhost.exe " + arguments);
}

TEST(PtzhostExeDevice, SessionReachesTheDeviceOverTcp) {
    if (const std::string why = winePtzhostMissing(); !why.empty()) GTEST_SKIP() << why;
    DeviceProcess device({"--listen", "127.0.0.1:0", "--json", "--reply", "--moves", "position"});
    const auto listening = device.readLine();
    ASSERT_TRUE(listening && listening->rfind("listening on 127.0.0.1:", 0) == 0) << device.standardError();
    const std::string port = listening->substr(listening->rfind(':') + 1);
    const Outcome run = winePtzhost("run " + kWin32Dir + "/bin/pddll.dll --device tcp:127.0.0.1:" + port + " " + kSession);
    EXPECT_NE(run.output.find("device sent 4 bytes"), std::string::npos) << run.output;
    EXPECT_NE(run.output.find("4F 4B 0D 0A"), std::string::npos) << run.output;
    expectSessionArrived(device, run);
}

// serial:COMn on Windows: Wine's COM42 is the simulated device's
// pseudo-terminal, for this test only.
TEST(PtzhostExeDevice, SessionReachesTheDeviceOverAComPort) {
    if (const std::string why = winePtzhostMissing(); !why.empty()) GTEST_SKIP() << why;
    DeviceProcess device({"--pty", "--json", "--moves", "position"});
    const auto pty = device.readLine();
    ASSERT_TRUE(pty && pty->rfind("pty /dev/", 0) == 0) << device.standardError();
    winePtzhost("--version");  // the prefix, and its dosdevices folder, exist from here on
    const std::string com = PTZHOST_TEST_WINEPREFIX "/dosdevices/com42";
    unlink(com.c_str());
    ASSERT_EQ(symlink(pty->substr(4).c_str(), com.c_str()), 0) << com;
    const Outcome run = winePtzhost("run " + kWin32Dir + "/bin/pddll.dll --device serial:COM42:19200 " + kSession);
    unlink(com.c_str());
    EXPECT_NE(run.output.find("delivered to serial:COM42:19200"), std::string::npos) << run.output;
    expectSessionArrived(device, run);
}

// A refused connection is named the same way through Winsock.
TEST(PtzhostExeDevice, AnAbsentDeviceIsNamedAndNothingRuns) {
    if (const std::string why = winePtzhostMissing(); !why.empty()) GTEST_SKIP() << why;
    int port = 0;
    const int probe = boundLoopback(port);
    ASSERT_GE(probe, 0);
    close(probe);
    const Outcome run = winePtzhost("run " + kWin32Dir + "/bin/pddll.dll --device tcp:127.0.0.1:" +
                                    std::to_string(port) + " goto 5");
    EXPECT_EQ(run.status, 3) << run.output;
    EXPECT_NE(run.output.find("ptzhost: tcp:127.0.0.1:" + std::to_string(port)), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("pddll_"), std::string::npos) << "nothing may run: " << run.output;
}

}  // namespace
