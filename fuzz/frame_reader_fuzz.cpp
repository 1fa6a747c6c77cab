// The frame device's reading over any bytes and any rules: every byte is in
// exactly one frame, in order; no frame is empty or over the limit; a frame
// of a fixed length is no longer than it; a split with no quiet in it
// changes nothing. The same bytes read as a replies file are either
// accepted or refused with a line number, and never crash the matcher.
#include "fuzz_expect.h"
#include "simulated_device/frame_reader.h"
#include "simulated_device/reply_table.h"

#include <string>

namespace {

using namespace pddll::device;

std::string joined(const std::vector<Frame> &frames) {
    std::string text;
    for (const Frame &frame : frames) text += frame.bytes;
    return text;
}

void take(std::vector<Frame> &all, std::vector<Frame> frames, const FrameRules &rules) {
    for (Frame &frame : frames) {
        FUZZ_EXPECT(!frame.bytes.empty());
        FUZZ_EXPECT(frame.bytes.size() <= FrameReader::kMaxFrameBytes);
        if (rules.length && frame.cut != FrameCut::unframed) FUZZ_EXPECT(frame.bytes.size() <= *rules.length);
        if (frame.cut == FrameCut::end) FUZZ_EXPECT(rules.end->contains(static_cast<unsigned char>(frame.bytes.back())));
        if (frame.cut == FrameCut::length) FUZZ_EXPECT(frame.bytes.size() == *rules.length);
        all.push_back(std::move(frame));
    }
}

}  // namespace

// Input: four rule bytes (flags; end byte; start byte; length), then the
// stream. Stream bytes also cut it into pieces: a byte whose low five bits
// are zero lets the line fall quiet after it.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 4) return 0;
    FrameRules rules;
    const uint8_t flags = data[0];
    if (flags & 1) {
        rules.end = ByteSet{};
        rules.end->add(data[1]);
    }
    if (flags & 2) {
        rules.start = ByteSet{};
        rules.start->add(data[2]);
        if (flags & 8) rules.start->add(static_cast<unsigned char>(data[2] + 1));
    }
    if ((flags & 4) && data[3] != 0) rules.length = data[3];
    if ((flags & 16) || rules.cutsOnlyByGap()) rules.idleGap = std::chrono::milliseconds(5);
    const std::string stream(reinterpret_cast<const char *>(data + 4), size - 4);

    FrameReader wholeReader(rules);
    std::vector<Frame> whole;
    take(whole, wholeReader.feed(stream, Time{}), rules);
    take(whole, wholeReader.finish(), rules);
    FUZZ_EXPECT(joined(whole) == stream);

    FrameReader splitReader(rules);
    std::vector<Frame> split;
    Time now{};
    bool quietFell = false;
    for (size_t pos = 0; pos < stream.size();) {
        const size_t length = std::min<size_t>(1 + (static_cast<uint8_t>(stream[pos]) % 7), stream.size() - pos);
        take(split, splitReader.feed(std::string_view(stream).substr(pos, length), now), rules);
        const bool quiet = (static_cast<uint8_t>(stream[pos]) & 0x1F) == 0;
        pos += length;
        now += std::chrono::milliseconds(1);
        if (quiet) {
            now += std::chrono::milliseconds(10);
            quietFell = quietFell || rules.idleGap.has_value();
            take(split, splitReader.idle(now), rules);
        }
        FUZZ_EXPECT(splitReader.bufferedBytes() <= FrameReader::kMaxFrameBytes);
    }
    take(split, splitReader.finish(), rules);
    FUZZ_EXPECT(joined(split) == stream);
    FUZZ_EXPECT(splitReader.bufferedBytes() == 0);
    if (!quietFell) FUZZ_EXPECT(split == whole);

    try {
        const ReplyTable table = ReplyTable::parse(stream);
        for (const Frame &frame : whole) table.match(frame.bytes);
    } catch (const ReplyFileError &e) {
        FUZZ_EXPECT(e.line() >= 1);
    }
    return 0;
}
