// The host's reading of its driver process's frames, on any bytes in any
// split: a driver that scribbles on the pipe can only make the reading fail
// with a ProtocolError, never crash it or make it read out of bounds.
#include "protocol/protocol.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

using namespace pddll::host;
using protocol::Type;

// Reads a frame as the host reads the reply of that type.
void readAsHost(protocol::Reader &frame) {
    switch (frame.type()) {
        case Type::callback: protocol::getCallback(frame); break;
        case Type::models: protocol::getModels(frame); break;
        case Type::iconData: protocol::getIcon(frame); break;
        case Type::loaded: protocol::getExports(frame); break;
        case Type::movedAtOnce: protocol::getConcurrentReport(frame); break;
        case Type::document: frame.text(kMaxDocumentBytes); break;
        case Type::result: frame.i64(); frame.u64(); break;
        case Type::loadFailed:
        case Type::callFailed: frame.bytes(4096); break;
        default: break;
    }
    frame.end();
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
                    readAsHost(*frame);
                } catch (const protocol::ProtocolError &) {
                    // a malformed frame: the host reports it and stops
                }
            }
        }
    } catch (const protocol::ProtocolError &) {
        // a stream that is not frames at all
    }
    return 0;
}
