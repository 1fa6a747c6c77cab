// The device's reading of its input: bytes in, as they arrive and split any
// way, commands and unreadable bytes out, in stream order. No I/O, no clock
// of its own: the caller says what time it is.
#pragma once

#include "simulated_device/device_command.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pddll::device {

using Clock = std::chrono::steady_clock;
using Time = Clock::time_point;

// Bytes that are no command, in the order they came. A long run is reported
// in pieces of at most StreamReader::kMaxUnreadableRun bytes.
struct Unreadable {
    std::string bytes;
    bool operator==(const Unreadable &other) const { return bytes == other.bytes; }
};

using StreamItem = std::variant<Command, Unreadable>;

class StreamReader {
public:
    // Long enough that a sender's one write, delivered in pieces over
    // loopback TCP, stays one command; short beside a person's pace.
    static constexpr std::chrono::milliseconds kDefaultIdleGap{5};
    static constexpr size_t kMaxUnreadableRun = 64;

    explicit StreamReader(Clock::duration idleGap = kDefaultIdleGap);

    // Bytes that arrived at `now`. If the idle gap had passed since the last
    // bytes, that is settled first, as idle(now) would.
    std::vector<StreamItem> feed(std::string_view bytes, Time now);

    // Time passes with no bytes. Once the idle gap has passed since the last
    // byte, a command that can end there does (a move's last number; eight
    // bytes of a go-to, store or aux without their zero byte), and unreadable
    // bytes held back are reported. A command still short of its end keeps
    // waiting.
    std::vector<StreamItem> idle(Time now);

    // The stream has ended (the connection closed): what can end, ends, and
    // every byte left is unreadable. The reader starts afresh afterwards.
    std::vector<StreamItem> finish();

    // When idle() next has something to settle, if anything.
    std::optional<Time> deadline() const;

    Clock::duration idleGap() const { return idleGap_; }
    size_t bufferedBytes() const { return pending_.size() + unreadable_.size(); }

private:
    void settle(bool quiet, std::vector<StreamItem> &out);
    void addUnreadable(char byte, std::vector<StreamItem> &out);
    void reportUnreadable(std::vector<StreamItem> &out);

    Clock::duration idleGap_;
    std::string pending_;     // the front of a command that may still come; at most kMaxCommandBytes
    std::string unreadable_;  // unreadable bytes not yet reported
    Time lastByte_{};
    bool quietSettled_ = true;  // idle() has dealt with everything since lastByte_
};

}  // namespace pddll::device
