// Cutting a device's input into frames for a protocol ptzdevice does not
// know: by an end byte, a start byte, a fixed length or a quiet line. Pure
// code: bytes and the time they came in, frames out, in stream order.
#pragma once

#include "simulated_device/device_stream.h"

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::device {

// A set of byte values, written "FF", "80-8F" or "80-8F,A0".
class ByteSet {
public:
    // Throws std::invalid_argument naming what is wrong.
    static ByteSet parse(std::string_view text);
    bool contains(unsigned char byte) const { return bits_.test(byte); }
    bool empty() const { return bits_.none(); }
    void add(unsigned char byte) { bits_.set(byte); }

private:
    std::bitset<256> bits_;
};

// How the stream is cut. With no rule at all, only the idle gap cuts.
struct FrameRules {
    std::optional<ByteSet> end;       // a byte of this set is the last of its frame
    std::optional<ByteSet> start;     // a byte of this set opens a frame; bytes before one are unframed
    std::optional<size_t> length;     // a frame is this many bytes (counted from its start byte, if any)
    std::optional<Clock::duration> idleGap;  // quiet this long ends whatever has come

    bool cutsOnlyByGap() const { return !end && !start && !length; }
};

// What ended a frame.
enum class FrameCut {
    end,       // its end byte
    length,    // it reached the fixed length
    start,     // the next frame's start byte came
    gap,       // the line fell quiet
    close,     // the stream ended
    limit,     // it reached kMaxFrameBytes without an end
    unframed,  // bytes that came outside any frame (before a start byte)
};

const char *frameCutName(FrameCut cut);

struct Frame {
    std::string bytes;
    FrameCut cut;
    bool operator==(const Frame &other) const { return bytes == other.bytes && cut == other.cut; }
};

class FrameReader {
public:
    static constexpr size_t kMaxFrameBytes = 1024;

    explicit FrameReader(FrameRules rules);

    // Bytes that came at `now`; if the gap had passed since the last ones,
    // that is settled first, as idle(now) would.
    std::vector<Frame> feed(std::string_view bytes, Time now);
    // No bytes until `now`: once the gap has passed, what came is a frame.
    std::vector<Frame> idle(Time now);
    // The stream ended: what came is a frame. The reader starts afresh.
    std::vector<Frame> finish();
    // When idle() next has something to settle, if anything.
    std::optional<Time> deadline() const;

    size_t bufferedBytes() const { return pending_.size(); }
    const FrameRules &rules() const { return rules_; }

private:
    void take(unsigned char byte, std::vector<Frame> &out);
    void emit(FrameCut cut, std::vector<Frame> &out);

    FrameRules rules_;
    std::string pending_;
    bool inFrame_;      // pending_ is a frame's front (not bytes before a start byte)
    Time lastByte_{};
};

}  // namespace pddll::device
