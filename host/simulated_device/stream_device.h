// What a transport drives, whichever device reads the bytes: bytes in as
// they arrive, quiet, the end of a stream; answers out, each with the time
// to wait before it goes.
#pragma once

#include "simulated_device/device_stream.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::device {

struct TimedReply {
    std::string bytes;
    Clock::duration delay{0};  // after the bytes it answers were read
};

class StreamDevice {
public:
    virtual ~StreamDevice() = default;
    virtual std::vector<TimedReply> onBytes(std::string_view bytes, Time now) = 0;
    virtual std::vector<TimedReply> onIdle(Time now) = 0;
    virtual std::vector<TimedReply> onEnd(Time now) = 0;
    // When onIdle next has something to settle, if anything.
    virtual std::optional<Time> nextDeadline() const = 0;
    virtual void reportConnection(bool opened, const std::string &peer) = 0;
};

}  // namespace pddll::device
