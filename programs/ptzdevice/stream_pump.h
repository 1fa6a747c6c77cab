// Pumps one connected byte stream (a TCP connection, a pseudo-terminal) into
// a device: reads at the line's pace, lets the idle gap settle what no byte
// follows, and writes the device's replies back, each after its delay.
#pragma once

#include "simulated_device/stream_device.h"

#include <boost/asio.hpp>

#include <algorithm>
#include <vector>
#include <functional>
#include <memory>

namespace ptzdevice {

using pddll::device::Clock;

// How fast the device takes bytes in.
struct ReadPace {
    size_t chunk = 4096;             // bytes per read
    Clock::duration perByte{0};      // time one byte takes on the line; zero: as fast as they come
};

// A serial line at `baud`, 8N1: ten bit times a byte, read about every 10 ms.
inline ReadPace paceForBaud(unsigned baud) {
    if (baud == 0) return {};
    ReadPace pace;
    pace.perByte = std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(10)) / baud;
    pace.chunk = std::max<size_t>(1, baud / 1000);
    return pace;
}

template <class Stream>
class StreamPump : public std::enable_shared_from_this<StreamPump<Stream>> {
public:
    StreamPump(Stream stream, pddll::device::StreamDevice &device, ReadPace pace, std::function<void()> onEnd)
        : stream_(std::move(stream)),
          device_(device),
          pace_(pace),
          onEnd_(std::move(onEnd)),
          idleTimer_(stream_.get_executor()),
          paceTimer_(stream_.get_executor()),
          buffer_(std::min(pace.chunk, kBufferSize)) {}

    void start() { read(); }

private:
    static constexpr size_t kBufferSize = 4096;

    void read() {
        auto self = this->shared_from_this();
        stream_.async_read_some(boost::asio::buffer(buffer_),
                                [self](const boost::system::error_code &error, size_t count) {
                                    self->received(error, count);
                                });
    }

    void received(const boost::system::error_code &error, size_t count) {
        if (error) {
            end();
            return;
        }
        send(device_.onBytes(std::string_view(buffer_.data(), count), Clock::now()));
        armIdle();
        if (pace_.perByte == Clock::duration::zero()) {
            read();
            return;
        }
        // Hold off the next read as long as the line took to carry these bytes.
        paceTimer_.expires_after(pace_.perByte * static_cast<Clock::rep>(count));
        auto self = this->shared_from_this();
        paceTimer_.async_wait([self](const boost::system::error_code &waitError) {
            if (!waitError) self->read();
        });
    }

    void armIdle() {
        const auto deadline = device_.nextDeadline();
        if (!deadline) return;
        idleTimer_.expires_at(*deadline);
        auto self = this->shared_from_this();
        idleTimer_.async_wait([self, armed = ++idleArmed_](const boost::system::error_code &error) {
            if (error || armed != self->idleArmed_ || self->ended_) return;
            self->send(self->device_.onIdle(Clock::now()));
            self->armIdle();
        });
    }

    void send(const std::vector<pddll::device::TimedReply> &replies) {
        for (const auto &reply : replies) {
            if (reply.delay == Clock::duration::zero()) {
                write(reply.bytes);
                continue;
            }
            auto timer = std::make_shared<boost::asio::steady_timer>(stream_.get_executor(), reply.delay);
            auto self = this->shared_from_this();
            timer->async_wait([self, timer, bytes = reply.bytes](const boost::system::error_code &error) {
                if (!error) self->write(bytes);
            });
        }
    }

    void write(const std::string &bytes) {
        if (bytes.empty() || ended_) return;
        boost::system::error_code ignored;  // a peer that went away shows as the end of the stream
        boost::asio::write(stream_, boost::asio::buffer(bytes), ignored);
    }

    void end() {
        ended_ = true;
        idleTimer_.cancel();
        paceTimer_.cancel();
        device_.onEnd(Clock::now());
        boost::system::error_code ignored;
        stream_.close(ignored);
        onEnd_();
    }

    Stream stream_;
    pddll::device::StreamDevice &device_;
    ReadPace pace_;
    std::function<void()> onEnd_;
    boost::asio::steady_timer idleTimer_;
    boost::asio::steady_timer paceTimer_;
    std::vector<char> buffer_;
    unsigned idleArmed_ = 0;
    bool ended_ = false;
};

}  // namespace ptzdevice
