// ptzdevice as its users run it: a separate process on a loopback port or a
// pseudo-terminal, sent the driver's exact bytes, its report lines read back.
#include "device_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <regex>

namespace {

using namespace ptzdevice_test;

std::string bytes(std::initializer_list<unsigned char> values) { return std::string(values.begin(), values.end()); }

// The driver's bytes for each request, as its interface documents them.
const std::string kInit = bytes({0x69, 0x6E, 0x69, 0x74, 0x31, 0x32, 0x33, 0x34});
const std::string kGoto5 = bytes({0x67, 0x6F, 0x74, 0x6F, 0x2D, 0x20, 0x20, 0x35, 0x00});
const std::string kGotoMinus5 = bytes({0x67, 0x6F, 0x74, 0x6F, 0x2D, 0x20, 0x2D, 0x35, 0x00});
const std::string kGoto1234 = bytes({0x67, 0x6F, 0x74, 0x6F, 0x2D, 0x31, 0x32, 0x33, 0x34});
const std::string kStore22 = bytes({0x73, 0x74, 0x6F, 0x2D, 0x2D, 0x20, 0x32, 0x32, 0x00});
const std::string kAux7 = bytes({0x61, 0x75, 0x78, 0x2D, 0x2D, 0x20, 0x20, 0x37, 0x00});
const std::string kMoveMinus10_5_100 =
    bytes({0x6D, 0x2D, 0x2D, 0x31, 0x30, 0x2E, 0x20, 0x20, 0x35, 0x2E, 0x31, 0x30, 0x30});
const std::string kMoveZero = bytes({0x6D, 0x2D, 0x20, 0x20, 0x30, 0x2E, 0x20, 0x20, 0x30, 0x2E, 0x20, 0x20, 0x30});
const std::string kEvent = bytes({0x65, 0x76, 0x65, 0x6E, 0x74});

// A value of a JSON report line: a number, a literal, a quoted text or an array.
std::string field(const std::string &line, const std::string &name) {
    const std::regex pattern("\"" + name + "\":(\"[^\"]*\"|\\[[^\\]]*\\]|[^,}]+)");
    std::smatch match;
    return std::regex_search(line, match, pattern) ? match[1].str() : "<no " + name + ">";
}

unsigned short listeningPort(DeviceProcess &device) {
    const auto line = device.readLine();
    std::smatch match;
    static const std::regex listening("^listening on 127\\.0\\.0\\.1:([0-9]+)$");
    if (!line || !std::regex_match(*line, match, listening)) {
        ADD_FAILURE() << "no address line: " << line.value_or("<nothing>") << device.standardError();
        return 0;
    }
    return static_cast<unsigned short>(std::stoul(match[1]));
}

struct Expected {
    const char *command, *args, *bytes, *ok, *pan, *presets, *aux;
};

void expectLine(const std::optional<std::string> &line, const Expected &e) {
    ASSERT_TRUE(line.has_value()) << "no report line for " << e.command << " " << e.args;
    EXPECT_EQ(field(*line, "command"), std::string("\"") + e.command + "\"") << *line;
    EXPECT_EQ(field(*line, "args"), e.args) << *line;
    EXPECT_EQ(field(*line, "bytes"), std::string("\"") + e.bytes + "\"") << *line;
    EXPECT_EQ(field(*line, "ok"), e.ok) << *line;
    EXPECT_EQ(field(*line, "pan"), e.pan) << *line;
    EXPECT_EQ(field(*line, "presets"), e.presets) << *line;
    EXPECT_EQ(field(*line, "aux"), e.aux) << *line;
}

TEST(PtzdeviceTcp, ReadsTheDriversBytesAndKeepsStateAcrossConnections) {
    DeviceProcess device({"--listen", "127.0.0.1:0", "--json", "--moves", "position"});
    const unsigned short port = listeningPort(device);
    ASSERT_NE(port, 0);

    const int client = connectLoopback(port);
    ASSERT_GE(client, 0);
    EXPECT_EQ(field(device.readLine().value_or(""), "connection"), "\"open\"");
    writeAll(client, kInit + kMoveMinus10_5_100 + kStore22 + kMoveZero + kGoto5 + kAux7 + kEvent + kGoto1234 +
                         kGotoMinus5);
    expectLine(device.readLine(), {"init", "[]", "69 6E 69 74 31 32 33 34", "true", "0", "[]", "null"});
    expectLine(device.readLine(), {"move", "[-10,5,100]", "6D 2D 2D 31 30 2E 20 20 35 2E 31 30 30", "true", "-10",
                                   "[]", "null"});
    const auto store = device.readLine();
    expectLine(store, {"store", "[22]", "73 74 6F 2D 2D 20 32 32 00", "true", "-10", "[22]", "null"});
    expectLine(device.readLine(), {"move", "[0,0,0]", "6D 2D 20 20 30 2E 20 20 30 2E 20 20 30", "true", "0", "[22]",
                                   "null"});
    const auto unknown = device.readLine();
    expectLine(unknown, {"goto", "[5]", "67 6F 74 6F 2D 20 20 35 00", "false", "0", "[22]", "null"});
    EXPECT_EQ(field(unknown.value_or(""), "note"), "\"preset 5 not stored\"");
    expectLine(device.readLine(), {"aux", "[7]", "61 75 78 2D 2D 20 20 37 00", "true", "0", "[22]", "\"Sleep\""});
    const auto event = device.readLine();
    expectLine(event, {"event", "[]", "65 76 65 6E 74", "true", "0", "[22]", "\"Sleep\""});
    EXPECT_EQ(field(event.value_or(""), "events"), "1");
    expectLine(device.readLine(), {"goto", "[1234]", "67 6F 74 6F 2D 31 32 33 34", "false", "0", "[22]", "\"Sleep\""});
    const auto last = device.readLine();
    expectLine(last, {"goto", "[-5]", "67 6F 74 6F 2D 20 2D 35 00", "false", "0", "[22]", "\"Sleep\""});
    EXPECT_EQ(field(last.value_or(""), "commands"), "9");
    EXPECT_EQ(field(last.value_or(""), "unreadable"), "0");
    close(client);
    EXPECT_EQ(field(device.readLine().value_or(""), "connection"), "\"closed\"");

    // The next client finds the head as the last one left it.
    const int again = connectLoopback(port);
    ASSERT_GE(again, 0);
    writeAll(again, bytes({0x67, 0x6F, 0x74, 0x6F, 0x2D, 0x20, 0x32, 0x32, 0x00}));  // goto 22
    const auto recalled = device.readLineWith("\"goto\"");
    expectLine(recalled, {"goto", "[22]", "67 6F 74 6F 2D 20 32 32 00", "true", "-10", "[22]", "\"Sleep\""});
    EXPECT_EQ(field(recalled.value_or(""), "tilt"), "5");
    EXPECT_EQ(field(recalled.value_or(""), "zoom"), "100");
    close(again);
    EXPECT_EQ(device.terminate(), 0) << "SIGTERM ends it cleanly";
}

TEST(PtzdeviceTcp, AMoveNoByteFollowsEndsAtTheIdleGap) {
    DeviceProcess device({"--listen", "0", "--json", "--moves", "position"});
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    writeAll(client, kMoveMinus10_5_100);
    const auto line = device.readLineWith("\"move\"");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(field(*line, "args"), "[-10,5,100]");
    EXPECT_EQ(field(*line, "zoom"), "100");
    close(client);
}

// Without --moves a move's numbers are speeds, as ptzhost serve sends them
// by default: the head starts moving and stays where it was until then.
TEST(PtzdeviceTcp, MovesAreSpeedsUnlessToldOtherwise) {
    DeviceProcess device({"--listen", "0", "--json"});
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    writeAll(client, kMoveMinus10_5_100);
    const auto line = device.readLineWith("\"move\"");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(field(*line, "speed"), "[-10,5,100]") << *line;
    EXPECT_EQ(field(*line, "pan"), "0") << *line;
    close(client);
}

TEST(PtzdeviceTcp, UnreadableBytesAreALineOfTheirOwn) {
    DeviceProcess device({"--listen", "0", "--moves", "position"});  // the text report, no speeds
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    writeAll(client, "xyz" + kEvent);
    const auto unreadable = device.readLineWith("unreadable 3 bytes");
    ASSERT_TRUE(unreadable.has_value());
    EXPECT_EQ(unreadable->rfind("unreadable 3 bytes [78 79 7A] not a command | pan 0 tilt 0 zoom 0", 0), 0u)
        << *unreadable;
    const auto event = device.readLine();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(*event, "event [65 76 65 6E 74] ok | pan 0 tilt 0 zoom 0 | presets - | aux - | commands 1 events 1 unreadable 3");
    close(client);
}

TEST(PtzdeviceTcp, RepliesWhenAsked) {
    DeviceProcess device({"--listen", "0", "--reply"});
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    writeAll(client, kInit + kGoto5 + kStore22);
    EXPECT_EQ(readBytes(client, 13), "OK\r\nERR\r\nOK\r\n");
    close(client);
}

TEST(PtzdeviceTcp, ASecondClientWaitsForTheFirst) {
    DeviceProcess device({"--listen", "0", "--json"});
    const unsigned short port = listeningPort(device);
    const int first = connectLoopback(port);
    ASSERT_GE(first, 0);
    ASSERT_TRUE(device.readLineWith("\"open\""));
    const int second = connectLoopback(port);
    ASSERT_GE(second, 0) << "queued, not refused";
    writeAll(second, kEvent);
    EXPECT_FALSE(device.readLine(300ms).has_value()) << "nothing read from the second while the first is on";
    close(first);
    EXPECT_TRUE(device.readLineWith("\"closed\""));
    EXPECT_TRUE(device.readLineWith("\"open\""));
    const auto event = device.readLineWith("\"event\"");
    ASSERT_TRUE(event.has_value());
    close(second);
}

TEST(PtzdeviceTcp, OnceEndsWhenTheClientLeaves) {
    DeviceProcess device({"--listen", "0", "--once"});
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    writeAll(client, kEvent);
    ASSERT_TRUE(device.readLineWith("event ["));
    close(client);
    EXPECT_EQ(device.waitForExit(), 0);
}

TEST(PtzdeviceTcp, BaudHoldsReadingToTheLinesRate) {
    DeviceProcess device({"--listen", "0", "--baud", "2400", "--json"});  // 240 bytes a second
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    std::string events;
    for (int i = 0; i < 24; ++i) events += kEvent;  // 120 bytes: half a second on the line
    const auto start = std::chrono::steady_clock::now();
    writeAll(client, events);
    const auto last = device.readLineWith("\"events\":24");
    ASSERT_TRUE(last.has_value());
    EXPECT_GE(std::chrono::steady_clock::now() - start, 400ms) << "read faster than 2400 baud allows";
    close(client);
}

TEST(PtzdeviceTcp, APortInUseIsReported) {
    const int taken = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(taken, reinterpret_cast<sockaddr *>(&address), sizeof address), 0);
    ASSERT_EQ(listen(taken, 1), 0);
    socklen_t length = sizeof address;
    getsockname(taken, reinterpret_cast<sockaddr *>(&address), &length);
    const std::string port = std::to_string(ntohs(address.sin_port));

    DeviceProcess device({"--listen", "127.0.0.1:" + port});
    EXPECT_EQ(device.waitForExit(), 1);
    EXPECT_NE(device.standardError().find("ptzdevice: cannot listen on 127.0.0.1:" + port), std::string::npos);
    close(taken);
}

class PtzdeviceUsage : public ::testing::TestWithParam<std::vector<std::string>> {};

TEST_P(PtzdeviceUsage, BadCommandLineExitsWithTwoAndSaysWhy) {
    DeviceProcess device(GetParam());
    EXPECT_EQ(device.waitForExit(), 2);
    const std::string error = device.standardError();
    EXPECT_EQ(error.rfind("ptzdevice: ", 0), 0u) << error;
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, PtzdeviceUsage,
    ::testing::Values(std::vector<std::string>{"--moves", "sideways"},
                      std::vector<std::string>{"--listen", "127.0.0.1:65536"},
                      std::vector<std::string>{"--listen", "localhost:4001"},
                      std::vector<std::string>{"--listen", "127.0.0.1:"},
                      std::vector<std::string>{"--listen", "4001", "--pty"},
                      std::vector<std::string>{"--baud", "0"},
                      std::vector<std::string>{"--idle-gap", "fast"},
                      std::vector<std::string>{"--nonsense"},
                      std::vector<std::string>{"--frame-end", "FF"},  // a frame rule without --frames
                      std::vector<std::string>{"--frames", "--frame-end", "F"},
                      std::vector<std::string>{"--frames", "--frame-start", "8F-80"},
                      std::vector<std::string>{"--frames", "--frame-length", "0"},
                      std::vector<std::string>{"--frames", "--reply"},
                      std::vector<std::string>{"--frames", "--moves", "speed"},
                      std::vector<std::string>{"--frames", "--replies", "/nonexistent/replies.txt"}));

// A replies file in the test's temporary folder, removed with it.
class RepliesFile {
public:
    explicit RepliesFile(const std::string &text) {
        char path[] = "/tmp/ptzdevice-replies-XXXXXX";
        const int fd = mkstemp(path);
        if (fd >= 0) {
            writeAll(fd, text);
            close(fd);
        }
        path_ = path;
    }
    ~RepliesFile() { unlink(path_.c_str()); }
    const std::string &path() const { return path_; }

private:
    std::string path_;
};

TEST(PtzdeviceFrames, ReportsFramesAndAnswersFromTheRepliesFile) {
    const RepliesFile replies("# camera answers\n"
                              "8? 01 * FF => 90 41 FF\n"
                              "8? 09 04 47 FF => 90 50 01 02 03 04 FF delay 1\n");
    DeviceProcess device({"--listen", "0", "--frames", "--frame-end", "FF", "--frame-start", "80-8F", "--replies",
                          replies.path(), "--json"});
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    writeAll(client, bytes({0x00, 0x81, 0x01, 0x06, 0x01, 0x05, 0x05, 0x03, 0x03, 0xFF}));
    EXPECT_EQ(readBytes(client, 3), bytes({0x90, 0x41, 0xFF}));
    writeAll(client, bytes({0x81, 0x09, 0x04, 0x47, 0xFF, 0x82, 0x30, 0xFF}));
    EXPECT_EQ(readBytes(client, 7), bytes({0x90, 0x50, 0x01, 0x02, 0x03, 0x04, 0xFF}));

    const auto unframed = device.readLineWith("unframed");
    ASSERT_TRUE(unframed.has_value());
    EXPECT_EQ(field(*unframed, "unframed"), "\"00\"");
    const auto move = device.readLine();
    ASSERT_TRUE(move.has_value());
    EXPECT_EQ(field(*move, "frame"), "\"81 01 06 01 05 05 03 03 FF\"");
    EXPECT_EQ(field(*move, "cut"), "\"end\"");
    EXPECT_EQ(field(*move, "rule"), "2");
    const auto inquiry = device.readLine();
    ASSERT_TRUE(inquiry.has_value());
    EXPECT_EQ(field(*inquiry, "rule"), "3");
    EXPECT_EQ(field(*inquiry, "delay_ms"), "1");
    const auto unanswered = device.readLine();
    ASSERT_TRUE(unanswered.has_value());
    EXPECT_EQ(field(*unanswered, "frame"), "\"82 30 FF\"");
    EXPECT_EQ(field(*unanswered, "reply"), "null");
    EXPECT_EQ(field(*unanswered, "frames"), "3");
    close(client);
    EXPECT_EQ(device.terminate(), 0);
}

TEST(PtzdeviceFrames, TheGapAloneCutsWhenNoRuleIsGiven) {
    DeviceProcess device({"--listen", "0", "--frames", "--idle-gap", "20"});
    const int client = connectLoopback(listeningPort(device));
    ASSERT_GE(client, 0);
    writeAll(client, "hello");
    const auto frame = device.readLineWith("frame ");
    ASSERT_TRUE(frame.has_value());
    EXPECT_EQ(*frame, "frame 5 bytes [68 65 6C 6C 6F] \"hello\" cut by gap | no reply rule | frames 1 unframed bytes 0");
    close(client);
}

TEST(PtzdeviceFrames, ABadRepliesLineStopsWithItsNumber) {
    const RepliesFile replies("81 FF => 90 41 FF\n\n81 01 => 9G\n");
    DeviceProcess device({"--frames", "--replies", replies.path()});
    EXPECT_EQ(device.waitForExit(), 2);
    EXPECT_EQ(device.standardError(),
              "ptzdevice: " + replies.path() + ": line 3: '9G' is not a reply byte (two hex digits)\n");
}

TEST(PtzdeviceHelp, DocumentsBothMoveModesAndTheQueue) {
    DeviceProcess device({"--help"});
    std::string help;
    while (auto line = device.readLine()) help += *line + "\n";
    EXPECT_EQ(device.waitForExit(), 0);
    EXPECT_NE(help.find("--moves position"), std::string::npos) << help;
    EXPECT_NE(help.find("--moves speed"), std::string::npos);
    EXPECT_NE(help.find("second client's connection waits"), std::string::npos);
    for (const char *option : {"--frame-end SET", "--frame-start SET", "--frame-length N", "--replies FILE"}) {
        EXPECT_NE(help.find(option), std::string::npos) << option;
    }
}

// The pseudo-terminal as a host opens a serial port: raw, at a baud rate.
int openAsSerialPort(const std::string &path) {
    const int fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return -1;
    termios line{};
    tcgetattr(fd, &line);
    cfmakeraw(&line);
    cfsetispeed(&line, B9600);
    cfsetospeed(&line, B9600);
    line.c_cflag |= CLOCAL | CREAD;
    if (tcsetattr(fd, TCSANOW, &line) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

TEST(PtzdevicePty, ReadsWhatAHostWritesToTheSerialPortAndReplies) {
    DeviceProcess device({"--pty", "--json", "--reply", "--moves", "position"});
    const auto first = device.readLine();
    ASSERT_TRUE(first.has_value()) << device.standardError();
    std::smatch match;
    ASSERT_TRUE(std::regex_match(*first, match, std::regex("^pty (/dev/pts/[0-9]+)$"))) << *first;

    int port = openAsSerialPort(match[1]);
    ASSERT_GE(port, 0) << match[1];
    writeAll(port, kInit + kStore22 + kMoveMinus10_5_100 + kGoto5);
    expectLine(device.readLine(), {"init", "[]", "69 6E 69 74 31 32 33 34", "true", "0", "[]", "null"});
    expectLine(device.readLine(), {"store", "[22]", "73 74 6F 2D 2D 20 32 32 00", "true", "0", "[22]", "null"});
    expectLine(device.readLine(), {"move", "[-10,5,100]", "6D 2D 2D 31 30 2E 20 20 35 2E 31 30 30", "true", "-10",
                                   "[22]", "null"});
    expectLine(device.readLine(), {"goto", "[5]", "67 6F 74 6F 2D 20 20 35 00", "false", "-10", "[22]", "null"});
    EXPECT_EQ(readBytes(port, 17), "OK\r\nOK\r\nOK\r\nERR\r\n");

    // Closed and opened again, as a host does between runs: the device reads on.
    close(port);
    port = openAsSerialPort(match[1]);
    ASSERT_GE(port, 0);
    writeAll(port, kAux7);
    expectLine(device.readLine(), {"aux", "[7]", "61 75 78 2D 2D 20 20 37 00", "true", "-10", "[22]", "\"Sleep\""});
    EXPECT_EQ(readBytes(port, 4), "OK\r\n");
    close(port);
    EXPECT_EQ(device.terminate(), 0);
}

}  // namespace
