// The device behind a pseudo-terminal: a host opens its path as it would a
// serial port (and sets the line with termios) and writes to it.
#pragma once

#include "simulated_device/stream_device.h"
#include "ptzdevice/stream_pump.h"

#include <boost/asio.hpp>

#include <string>

namespace ptzdevice {

class PtyDevice {
public:
    // Creates the terminal pair in raw mode; throws std::system_error if it cannot.
    PtyDevice(boost::asio::io_context &io, pddll::device::StreamDevice &device, ReadPace pace);
    ~PtyDevice();
    PtyDevice(const PtyDevice &) = delete;
    PtyDevice &operator=(const PtyDevice &) = delete;

    const std::string &path() const { return path_; }
    void start();

private:
    boost::asio::io_context &io_;
    pddll::device::StreamDevice &device_;
    ReadPace pace_;
    int master_ = -1;
    // Kept open by the device itself, so that a host closing the port and
    // opening it again is no hang-up of the terminal: the device reads on.
    int heldSlave_ = -1;
    std::string path_;
};

}  // namespace ptzdevice
