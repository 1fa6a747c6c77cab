// The serial transport over a pseudo-terminal the test makes: the line
// settings as the port sees them, bytes both ways unchanged, and the faults
// of opening a port.
#include "transport/blocking_connection.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <ostream>
#include <fstream>
#include <thread>

namespace {

using namespace pddll::host::transport;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The device end is the master; the port the transport opens is the slave,
// which the test holds open too, to see its settings.
class PseudoTerminal : public testing::Test {
protected:
    void SetUp() override {
        master_ = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master_, 0);
        ASSERT_EQ(grantpt(master_), 0);
        ASSERT_EQ(unlockpt(master_), 0);
        slavePath_ = ptsname(master_);
        slave_ = ::open(slavePath_.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave_, 0);
        // Settings no case asks for, so that what a test sees was set by the transport.
        termios settings{};
        ASSERT_EQ(tcgetattr(slave_, &settings), 0);
        cfsetspeed(&settings, B2400);
        settings.c_cflag |= CSTOPB | CRTSCTS;
        settings.c_iflag |= IXON | IXOFF;
        settings.c_lflag |= ICANON | ECHO;
        settings.c_oflag |= OPOST;
        ASSERT_EQ(tcsetattr(slave_, TCSANOW, &settings), 0);
    }
    void TearDown() override {
        if (slave_ >= 0) ::close(slave_);
        closeMaster();
    }
    void closeMaster() {
        if (master_ >= 0) ::close(master_);
        master_ = -1;
    }

    std::string uri(const std::string &options = "") const { return "serial:" + slavePath_ + options; }

    // Up to `count` bytes from the device end: all, or what came within the limit.
    std::string readMaster(std::size_t count, std::chrono::milliseconds limit = 2s) {
        std::string bytes;
        for (const auto end = Clock::now() + limit; bytes.size() < count && Clock::now() < end;) {
            pollfd ready{master_, POLLIN, 0};
            if (::poll(&ready, 1, 10) != 1) continue;
            char buffer[4096];
            const ssize_t n = ::read(master_, buffer, std::min(sizeof buffer, count - bytes.size()));
            if (n <= 0) break;
            bytes.append(buffer, static_cast<std::size_t>(n));
        }
        return bytes;
    }

    termios slaveSettings() const {
        termios settings{};
        EXPECT_EQ(tcgetattr(slave_, &settings), 0);
        return settings;
    }

    int master_ = -1, slave_ = -1;
    std::string slavePath_;
};

// A pseudo-terminal keeps the speed and the stop bits it is given, but Linux
// forces it to 8 data bits without parity: frames other than 8N1 and 8N2 can
// only be seen on a real port.
struct LineSettings {
    const char *options;  // appended to serial:PORT
    speed_t speed;
    bool twoStopBits;
};

void PrintTo(const LineSettings &settings, std::ostream *out) { *out << "serial:PORT" << settings.options; }

class SerialSettings : public PseudoTerminal, public testing::WithParamInterface<LineSettings> {};

TEST_P(SerialSettings, AreAppliedToThePort) {
    const LineSettings &expected = GetParam();
    BlockingConnection link(parseEndpoint(uri(expected.options)));
    const termios settings = slaveSettings();
    EXPECT_EQ(cfgetospeed(&settings), expected.speed);
    EXPECT_EQ(cfgetispeed(&settings), expected.speed);
    EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
    EXPECT_EQ(settings.c_cflag & PARENB, 0u);
    EXPECT_EQ((settings.c_cflag & CSTOPB) != 0, expected.twoStopBits);
    EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u) << "hardware flow control on";
    EXPECT_EQ(settings.c_iflag & (IXON | IXOFF), 0u) << "software flow control on";
    EXPECT_EQ(settings.c_lflag & (ICANON | ECHO | ISIG), 0u) << "not raw";
    EXPECT_EQ(settings.c_oflag & OPOST, 0u) << "output is processed";
}

// The port starts at settings unlike every case, so each must be made.
INSTANTIATE_TEST_SUITE_P(Serial, SerialSettings,
                         testing::Values(LineSettings{"", B9600, false}, LineSettings{":19200", B19200, false},
                                         LineSettings{":115200:8N2", B115200, true},
                                         LineSettings{":300:8N1", B300, false}),
                         [](const auto &test) { return "Case" + std::to_string(test.index); });

TEST_F(PseudoTerminal, BytesGoBothWaysUnchanged) {
    BlockingConnection link(parseEndpoint(uri()));
    // Line breaks, control characters and high bytes: a cooked line would change them.
    const std::string command("goto-  5\0\n\r\x03\xff", 13);
    link.write(command);
    EXPECT_EQ(readMaster(command.size()), command);

    const auto before = Clock::now();
    const std::string reply("ack\r\n\x03\x7f\x00", 8);
    ASSERT_EQ(::write(master_, reply.data(), reply.size()), static_cast<ssize_t>(reply.size()));
    std::string received;
    for (const auto end = Clock::now() + 2s; received.size() < reply.size() && Clock::now() < end;) {
        for (const ReceivedChunk &chunk : link.takeReceived().chunks) {
            EXPECT_GE(chunk.time, before);
            EXPECT_LE(chunk.time, Clock::now());
            received += chunk.bytes;
        }
        std::this_thread::sleep_for(1ms);
    }
    EXPECT_EQ(received, reply);
}

TEST_F(PseudoTerminal, AHangUpEndsTheLink) {
    BlockingConnection link(parseEndpoint(uri()));
    closeMaster();
    for (const auto end = Clock::now() + 2s; !link.fault() && Clock::now() < end;) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(link.fault().has_value());
    EXPECT_EQ(link.fault()->kind, FaultKind::closedByDevice);
    EXPECT_EQ(link.fault()->message, uri() + ": the port went away (device unplugged or hung up)");
    EXPECT_THROW(link.write("goto-  1"), TransportError);
}

TEST_F(PseudoTerminal, ASecondUserFindsThePortBusy) {
    {
        BlockingConnection first(parseEndpoint(uri()));
        try {
            BlockingConnection second(parseEndpoint(uri()));
            FAIL() << "opened twice";
        } catch (const TransportError &error) {
            EXPECT_EQ(error.kind(), FaultKind::busy);
            EXPECT_EQ(error.fault().message, uri() + ": port busy (open in another program)");
        }
        // The turned-away second open must not have cleared the first one's claim.
        int exclusive = 0;
        ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
        EXPECT_EQ(exclusive, 1);
    }
    int exclusive = 1;
    ASSERT_EQ(ioctl(slave_, TIOCGEXCL, &exclusive), 0);
    EXPECT_EQ(exclusive, 0) << "the port stays exclusive after close";
    BlockingConnection again(parseEndpoint(uri()));  // and opens again
}

// Files in a folder of the test's own, for ports that are not there or are not ports.
class PortFiles : public testing::Test {
protected:
    void SetUp() override {
        char folder[] = "/tmp/transport_test.XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        folder_ = folder;
    }
    void TearDown() override {
        std::remove(file_.c_str());
        ::rmdir(folder_.c_str());
    }
    std::string makeFile(mode_t mode) {
        file_ = folder_ + "/port";
        std::ofstream(file_) << "not a port";
        EXPECT_EQ(::chmod(file_.c_str(), mode), 0);
        return file_;
    }
    static TransportError openFault(const std::string &port) {
        try {
            BlockingConnection link(parseEndpoint("serial:" + port));
        } catch (const TransportError &error) {
            return error;
        }
        return TransportError(Fault{FaultKind::ioError, "opened", 0});
    }
    std::string folder_, file_;
};

TEST_F(PortFiles, APortThatIsNotThereIsNotFound) {
    const std::string port = folder_ + "/ttyUSB9";
    const TransportError error = openFault(port);
    EXPECT_EQ(error.kind(), FaultKind::notFound);
    EXPECT_STREQ(error.what(), ("serial:" + port + ": no such port").c_str());
}

TEST_F(PortFiles, AFileThatIsNotATerminalIsNotAPort) {
    const std::string port = makeFile(0600);
    const TransportError error = openFault(port);
    EXPECT_EQ(error.kind(), FaultKind::notFound);
    EXPECT_STREQ(error.what(), ("serial:" + port + ": not a serial port").c_str());
}

TEST_F(PortFiles, APortThisUserMayNotOpenIsDenied) {
    if (geteuid() == 0) GTEST_SKIP() << "running as root, which opens any file whatever its mode";
    const std::string port = makeFile(0000);
    const TransportError error = openFault(port);
    EXPECT_EQ(error.kind(), FaultKind::permissionDenied);
    EXPECT_STREQ(error.what(), ("serial:" + port + ": permission denied (is the user in the dialout group?)").c_str());
}

}  // namespace
