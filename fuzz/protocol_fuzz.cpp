// Both ends' reading of the driver process protocol, on any bytes in any
// split: a driver that scribbles on the pipe (or a host that does) can only
// make the reading fail with a ProtocolError, never crash it or make it read
// out of bounds. A frame that does decode is read through the same decoders
// as at either end, and its canonical form must survive a second round.
#include "fuzz_expect.h"
#include "protocol/messages.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <variant>

namespace {

using namespace pddll::host;

template <typename Frames>
std::string encodeOneOf(const Frames &frames) {
    return std::visit([](const auto &message) { return protocol::encode(message); }, frames);
}

// Decodes a whole frame; its bytes, when it came out of an encoder.
template <typename Frames>
Frames decodeWhole(const std::string &encoded) {
    protocol::FrameBuffer again;
    again.append(encoded.data(), encoded.size());
    auto frame = again.next();
    FUZZ_EXPECT(frame.has_value());
    Frames decoded = protocol::decodeOneOf<Frames>(*frame);
    FUZZ_EXPECT(again.empty());
    return decoded;
}

// Reads a frame as the end it is addressed to reads it.
template <typename Frames>
void readAt(protocol::Reader &frame) {
    const Frames decoded = protocol::decodeOneOf<Frames>(frame);
    // What an encoder writes always decodes, and to the same fields.
    const std::string canonical = encodeOneOf(decoded);
    FUZZ_EXPECT(encodeOneOf(decodeWhole<Frames>(canonical)) == canonical);
}

void readAtEitherEnd(protocol::Reader &frame) {
    if (protocol::carries<protocol::DriverFrame>(frame.type())) {
        readAt<protocol::DriverFrame>(frame);  // as the host reads a reply
    } else {
        readAt<protocol::HostFrame>(frame);  // as the driver process reads a request
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte chooses how the stream is split into reads.
    const size_t step = 1 + data[0] % 64;
    protocol::FrameBuffer frames;
    try {
        for (size_t at = 1; at < size; at += step) {
            frames.append(reinterpret_cast<const char *>(data + at), std::min(step, size - at));
            while (auto frame = frames.next()) {
                try {
                    readAtEitherEnd(*frame);
                } catch (const protocol::ProtocolError &) {
                    // a malformed frame: the reading end reports it and stops
                }
            }
        }
    } catch (const protocol::ProtocolError &) {
        // a stream that is not frames at all
    }
    return 0;
}
