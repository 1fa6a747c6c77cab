// The driver process's end of its pipes to the host: the standard input and
// output it was started with. They are taken over before any driver code
// runs, and the driver's own standard output then goes to standard error,
// which the host captures, so nothing a driver prints can pose as a frame.
#pragma once

#include "protocol/protocol.h"

#include <mutex>
#include <optional>
#include <string>

namespace pddll::host {

class HostChannel {
public:
    // Takes over standard input and output; call once, first thing.
    static HostChannel takeStandardStreams();

    void send(const std::string &frame);  // a whole frame, from any thread
    // The last frame of a process about to end, already framed: written even
    // when another thread holds the channel (the crashed one may).
    void sendLast(const char *frame, size_t size);
    // The next frame; nothing when the host closed its end.
    std::optional<protocol::Reader> receive();

private:
    HostChannel(intptr_t in, intptr_t out) : in_(in), out_(out) {}
    intptr_t in_, out_;  // descriptors or handles
    std::mutex sending_;
    protocol::FrameBuffer frames_;
};

}  // namespace pddll::host
