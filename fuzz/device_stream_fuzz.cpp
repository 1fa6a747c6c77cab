// The device's stream reader over any bytes, split anywhere, with idle gaps
// anywhere. Whatever comes, every byte is accounted for once and in order,
// memory stays bounded, and a split with no gap in it changes nothing.
#include "fuzz_expect.h"
#include "simulated_device/command_grammar.h"
#include "simulated_device/device_stream.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

using pddll::device::Command;
using pddll::device::StreamItem;
using pddll::device::StreamReader;
using pddll::device::Time;
using pddll::device::Unreadable;

const std::string &bytesOf(const StreamItem &item) {
    if (const auto *command = std::get_if<Command>(&item)) return command->bytes;
    return std::get<Unreadable>(item).bytes;
}

void take(std::vector<StreamItem> &all, std::vector<StreamItem> items, const StreamReader &reader) {
    FUZZ_EXPECT(reader.bufferedBytes() <= pddll::device::kMaxCommandBytes + StreamReader::kMaxUnreadableRun);
    for (StreamItem &item : items) {
        const std::string &bytes = bytesOf(item);
        FUZZ_EXPECT(!bytes.empty());
        if (const auto *command = std::get_if<Command>(&item)) {
            // A command read on its own reads the same.
            StreamReader alone;
            std::vector<StreamItem> again = alone.feed(bytes, Time{});
            if (again.empty()) again = alone.finish();
            FUZZ_EXPECT(again.size() == 1 && std::holds_alternative<Command>(again[0]));
            FUZZ_EXPECT(std::get<Command>(again[0]) == *command);
        } else {
            FUZZ_EXPECT(bytes.size() <= StreamReader::kMaxUnreadableRun);
        }
        all.push_back(std::move(item));
    }
}

std::string joined(const std::vector<StreamItem> &items) {
    std::string text;
    for (const StreamItem &item : items) text += bytesOf(item);
    return text;
}

}  // namespace

// Input: a header byte n, then n control bytes, then the stream. Each
// control byte cuts the stream (its low 5 bits: the piece's length) and, when
// its top bit is set, lets the line fall quiet before the next piece.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const size_t controls = std::min<size_t>(data[0], size - 1);
    const uint8_t *control = data + 1;
    const std::string stream(reinterpret_cast<const char *>(data + 1 + controls), size - 1 - controls);
    const auto gap = StreamReader::kDefaultIdleGap;

    // Whole, at one time.
    StreamReader wholeReader;
    std::vector<StreamItem> whole;
    take(whole, wholeReader.feed(stream, Time{}), wholeReader);
    take(whole, wholeReader.finish(), wholeReader);
    FUZZ_EXPECT(joined(whole) == stream);

    // In pieces, with and without quiet between them.
    StreamReader splitReader;
    std::vector<StreamItem> split;
    Time now{};
    bool quietFell = false;
    size_t pos = 0;
    for (size_t i = 0; pos < stream.size(); ++i) {
        const uint8_t c = i < controls ? control[i] : 0x1F;
        const size_t length = std::min<size_t>(1 + (c & 0x1F), stream.size() - pos);
        take(split, splitReader.feed(std::string_view(stream).substr(pos, length), now), splitReader);
        pos += length;
        if (c & 0x80) {
            now += gap;
            quietFell = true;
            take(split, splitReader.idle(now), splitReader);
        } else {
            now += gap / 4;  // time passes, but less than the gap since the last byte
        }
    }
    take(split, splitReader.finish(), splitReader);
    FUZZ_EXPECT(joined(split) == stream);
    FUZZ_EXPECT(splitReader.bufferedBytes() == 0);
    if (!quietFell) FUZZ_EXPECT(split == whole);
    return 0;
}
