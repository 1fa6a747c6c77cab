#include "ptzdevice/pty_device.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace ptzdevice {

namespace {

[[noreturn]] void fail(const char *what) { throw std::system_error(errno, std::generic_category(), what); }

}  // namespace

PtyDevice::PtyDevice(boost::asio::io_context &io, pddll::device::StreamDevice &device, ReadPace pace)
    : io_(io), device_(device), pace_(pace) {
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0) fail("posix_openpt");
    if (grantpt(master_) != 0) fail("grantpt");
    if (unlockpt(master_) != 0) fail("unlockpt");
    char name[128];
    if (ptsname_r(master_, name, sizeof name) != 0) fail("ptsname_r");
    path_ = name;

    // Raw: every byte passes as it is, in both directions, until a host sets the line its own way.
    termios line{};
    if (tcgetattr(master_, &line) != 0) fail("tcgetattr");
    cfmakeraw(&line);
    if (tcsetattr(master_, TCSANOW, &line) != 0) fail("tcsetattr");

    heldSlave_ = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (heldSlave_ < 0) fail("open the terminal's own end");
}

PtyDevice::~PtyDevice() {
    if (heldSlave_ >= 0) close(heldSlave_);
    // master_ belongs to the stream descriptor once started.
    if (master_ >= 0) close(master_);
}

void PtyDevice::start() {
    boost::asio::posix::stream_descriptor stream(io_, master_);
    master_ = -1;
    auto pump = std::make_shared<StreamPump<boost::asio::posix::stream_descriptor>>(std::move(stream), device_,
                                                                                    pace_, [this] { io_.stop(); });
    pump->start();
}

}  // namespace ptzdevice
