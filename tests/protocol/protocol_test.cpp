// The driver process protocol's frames as bytes: each frame's layout on the
// wire, decoding what was encoded, refusing what no encoder writes, and the
// fuzzer's seeds being frames of this protocol.
#include "protocol/messages.h"
#include "text/bytes_text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

namespace {

using namespace pddll::host;
using namespace pddll::host::protocol;

// "09 00 4C" as bytes.
std::string bytesOf(const std::string &hex) {
    std::string bytes;
    for (size_t at = 0; at + 1 < hex.size(); at += 3) bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
    return bytes;
}

template <typename Frames>
std::string encodeOneOf(const Frames &frames) {
    return std::visit([](const auto &message) { return encode(message); }, frames);
}

// Exactly one whole frame, read as the end it is addressed to reads it.
template <typename Frames>
Frames decodeFrame(const std::string &bytes) {
    FrameBuffer buffer;
    buffer.append(bytes.data(), bytes.size());
    auto frame = buffer.next();
    if (!frame) throw ProtocolError("not a whole frame");
    Frames decoded = decodeOneOf<Frames>(*frame);
    if (!buffer.empty()) throw ProtocolError("more than one frame");
    return decoded;
}

// Decoded at its own end and encoded again.
std::string roundTrip(const std::string &bytes) {
    if (bytes.size() > 4 && carries<DriverFrame>(static_cast<Type>(bytes[4]))) {
        return encodeOneOf(decodeFrame<DriverFrame>(bytes));
    }
    return encodeOneOf(decodeFrame<HostFrame>(bytes));
}

struct WireCase {
    const char *name;
    std::string encoded;
    const char *wire;  // length, type, payload
};

std::vector<WireCase> wireCases() {
    TextRead document;
    document.address = 0x10;
    document.text = "<a/>";
    document.terminated = true;
    return {
        {"load", encode(LoadRequest{"a.so"}), "09 00 00 00 4C 04 00 00 00 61 2E 73 6F"},
        {"model list", encode(ModelListRequest{}), "01 00 00 00 4D"},
        {"capabilities", encode(CapabilitiesRequest{}), "01 00 00 00 43"},
        {"icon", encode(IconRequest{1, -1}),
         "11 00 00 00 49 01 00 00 00 00 00 00 00 FF FF FF FF FF FF FF FF"},
        {"init", encode(InitRequest{0xC0FFEE, 2, 3, 1}),
         "1A 00 00 00 4E EE FF C0 00 00 00 00 00 02 00 00 00 00 00 00 00 03 00 00 00 00 00 00 00 01"},
        {"release", encode(ReleaseRequest{0x1122334455667788}), "09 00 00 00 52 88 77 66 55 44 33 22 11"},
        {"execute", encode(ExecuteRequest{0x0102030405060708, 102, -5}),
         "11 00 00 00 45 08 07 06 05 04 03 02 01 66 00 00 00 FB FF FF FF"},
        {"move", encode(MoveRequest{1, -10, 5, 100}),
         "15 00 00 00 50 01 00 00 00 00 00 00 00 F6 FF FF FF 05 00 00 00 64 00 00 00"},
        {"event without a value", encode(EventRequest{1, std::string("ab"), std::nullopt}),
         "15 00 00 00 48 01 00 00 00 00 00 00 00 01 02 00 00 00 61 62 00 00 00 00 00"},
        {"settle", encode(SettleRequest{100}), "05 00 00 00 53 64 00 00 00"},
        {"answer", encode(AnswerFrame{-1}), "05 00 00 00 41 FF FF FF FF"},
        {"convention", encode(ConventionRequest{}), "01 00 00 00 56"},
        {"loaded", encode(LoadedReply{{ExportReport{"pddll_init", true, true}}}),
         "14 00 00 00 6C 01 00 00 00 0A 00 00 00 70 64 64 6C 6C 5F 69 6E 69 74 03"},
        {"load failed", encode(LoadFailedReply{"no"}), "07 00 00 00 66 02 00 00 00 6E 6F"},
        {"call failed", encode(CallFailedReply{"x"}), "06 00 00 00 65 01 00 00 00 78"},
        {"document", encode(DocumentReply{document}),
         "12 00 00 00 63 10 00 00 00 00 00 00 00 03 04 00 00 00 3C 61 2F 3E"},
        {"result", encode(ResultReply{-2, 1000}),
         "11 00 00 00 72 FE FF FF FF FF FF FF FF E8 03 00 00 00 00 00 00"},
        {"settled", encode(SettledReply{}), "01 00 00 00 7A"},
        {"thread ended", encode(ThreadEndedReply{}), "01 00 00 00 78"},
        {"crashed", encode(CrashedReply{0xC0000005}), "05 00 00 00 6B 05 00 00 C0"},
    };
}

TEST(ProtocolWire, EachFrameHasItsLayout) {
    for (const WireCase &wire : wireCases()) EXPECT_EQ(hexPairs(wire.encoded), wire.wire) << wire.name;
}

TEST(ProtocolWire, EachFrameDecodesToWhatWasEncoded) {
    for (const WireCase &wire : wireCases()) {
        EXPECT_EQ(hexPairs(roundTrip(bytesOf(wire.wire))), wire.wire) << wire.name;
    }
    const auto execute = std::get<ExecuteRequest>(decodeFrame<HostFrame>(encode(ExecuteRequest{7, 102, -5})));
    EXPECT_EQ(execute.handle, 7u);
    EXPECT_EQ(execute.command, 102);
    EXPECT_EQ(execute.argument, -5);
    const auto event = std::get<EventRequest>(decodeFrame<HostFrame>(encode(EventRequest{7, std::nullopt, "9"})));
    EXPECT_FALSE(event.name.has_value());
    EXPECT_EQ(event.value, std::optional<std::string>("9"));
    const auto crashed = std::get<CrashedReply>(decodeFrame<DriverFrame>(encode(CrashedReply{0xC0000005})));
    EXPECT_EQ(crashed.code, 0xC0000005u);
}

// The crash report is built with no heap, and must be the same frame.
TEST(ProtocolWire, AFrameBuiltInPlaceIsTheSameFrame) {
    auto inPlace = encodeInPlace<16>(CrashedReply{0xC0000005});
    const size_t size = inPlace.finish();
    EXPECT_EQ(hexPairs(std::string(inPlace.data(), size)), hexPairs(encode(CrashedReply{0xC0000005})));
    auto execute = encodeInPlace<32>(ExecuteRequest{0x0102030405060708, 102, -5});
    const size_t executeSize = execute.finish();
    EXPECT_EQ(hexPairs(std::string(execute.data(), executeSize)),
              "11 00 00 00 45 08 07 06 05 04 03 02 01 66 00 00 00 FB FF FF FF");
    // One that does not fit is not built at all.
    auto tooSmall = encodeInPlace<20>(ExecuteRequest{1, 2, 3});
    EXPECT_EQ(tooSmall.finish(), 0u);
}

// A sender builds each frame in the room of the last: what the room held,
// longer or shorter, leaves nothing in the new frame.
TEST(ProtocolWire, AFrameBuiltInUsedRoomIsTheSameFrame) {
    std::string room(600, 'x');
    for (const WireCase &wire : wireCases()) {
        const std::string bytes = bytesOf(wire.wire);
        const auto encodeInRoom = [&room](const auto &message) { return encodeInto(room, message); };
        const std::string built = bytes.size() > 4 && carries<DriverFrame>(static_cast<Type>(bytes[4]))
                                      ? std::visit(encodeInRoom, decodeFrame<DriverFrame>(bytes))
                                      : std::visit(encodeInRoom, decodeFrame<HostFrame>(bytes));
        EXPECT_EQ(hexPairs(built), wire.wire) << wire.name;
    }
    room = encode(LoadRequest{std::string(300, 'p')});
    const std::string &move = encodeInto(room, MoveRequest{1, -10, 5, 100});
    EXPECT_EQ(&move, &room);
    EXPECT_EQ(hexPairs(move), "15 00 00 00 50 01 00 00 00 00 00 00 00 F6 FF FF FF 05 00 00 00 64 00 00 00");
    EXPECT_GE(room.capacity(), 300u);  // the room is kept, not given back
    EXPECT_EQ(hexPairs(encodeInto(room, LoadRequest{"a.so"})), "09 00 00 00 4C 04 00 00 00 61 2E 73 6F");
}

// A reader appends to the buffer in place, in pieces that split frames
// anywhere; the frames come out whole and in order.
TEST(ProtocolWire, BytesAppendedInPlaceSplitIntoTheirFrames) {
    const std::string stream = encode(ResultReply{-2, 1000}) + encode(AnswerFrame{7}) + encode(SettledReply{});
    for (size_t piece = 1; piece <= stream.size(); ++piece) {
        FrameBuffer buffer;
        std::vector<Type> types;
        for (size_t at = 0; at < stream.size(); at += piece) {
            buffer.input().append(stream, at, piece);
            while (auto frame = buffer.next()) {
                types.push_back(frame->type());
                if (frame->type() == Type::answer) {
                    EXPECT_EQ(decode<AnswerFrame>(*frame).result, 7);
                }
            }
        }
        EXPECT_EQ(types, (std::vector<Type>{Type::result, Type::answer, Type::settled})) << "pieces of " << piece;
        EXPECT_TRUE(buffer.empty());
    }
}

// Frames no encoder writes, each refused by the end it is addressed to.
TEST(ProtocolWire, RefusesWhatNoEncoderWrites) {
    struct Malformed {
        const char *name;
        const char *wire;
    };
    const Malformed cases[] = {
        {"execute a byte short", "10 00 00 00 45 08 07 06 05 04 03 02 01 66 00 00 00 FB FF FF"},
        {"execute a byte long", "12 00 00 00 45 08 07 06 05 04 03 02 01 66 00 00 00 FB FF FF FF 00"},
        {"a path past its bound", "09 00 00 00 4C 01 10 00 00 61 62 63 64"},
        {"a path of negative length", "05 00 00 00 4C FF FF FF FF"},
        {"an event name past its bound", "0E 00 00 00 48 01 00 00 00 00 00 00 00 01 01 01 00 00"},
        {"a document with unknown flags", "12 00 00 00 63 10 00 00 00 00 00 00 00 04 04 00 00 00 3C 61 2F 3E"},
        {"an export with unknown flags", "14 00 00 00 6C 01 00 00 00 0A 00 00 00 70 64 64 6C 6C 5F 69 6E 69 74 04"},
        {"more exports than there are", "05 00 00 00 6C 11 00 00 00"},
        {"settled with a payload", "02 00 00 00 7A 00"},
        {"an unknown type", "01 00 00 00 51"},
    };
    for (const Malformed &frame : cases) EXPECT_THROW(roundTrip(bytesOf(frame.wire)), ProtocolError) << frame.name;
    // A whole reply where a request goes, and a request where a reply goes.
    EXPECT_THROW(decodeFrame<HostFrame>(encode(CrashedReply{5})), ProtocolError);
    EXPECT_THROW(decodeFrame<DriverFrame>(encode(AnswerFrame{0})), ProtocolError);
    // A frame read as another type than it has.
    const std::string move = encode(MoveRequest{1, 2, 3, 4});
    FrameBuffer buffer;
    buffer.append(move.data(), move.size());
    auto frame = buffer.next();
    ASSERT_TRUE(frame.has_value());
    EXPECT_THROW(decode<ExecuteRequest>(*frame), ProtocolError);
}

TEST(ProtocolWire, EachFrameBelongsToOneEnd) {
    for (const Type type : {Type::load, Type::execute, Type::answer, Type::settle}) {
        EXPECT_TRUE(carries<HostFrame>(type));
        EXPECT_FALSE(carries<DriverFrame>(type));
    }
    for (const Type type : {Type::result, Type::callback, Type::crashed, Type::loadFailed}) {
        EXPECT_TRUE(carries<DriverFrame>(type));
        EXPECT_FALSE(carries<HostFrame>(type));
    }
    EXPECT_FALSE(carries<HostFrame>(static_cast<Type>('Q')));
    EXPECT_FALSE(carries<DriverFrame>(static_cast<Type>('Q')));
}

#if defined(PROTOCOL_SEEDS_DIR)
// The fuzzer starts from these: each must be whole frames of this protocol,
// each frame canonical (it encodes again to the same bytes).
TEST(ProtocolSeeds, AreFramesOfThisProtocol) {
    for (const char *seed : {"call.bin", "descriptors.bin", "requests.bin"}) {
        std::ifstream file(std::string(PROTOCOL_SEEDS_DIR) + "/" + seed, std::ios::binary);
        ASSERT_TRUE(file) << seed;
        const std::string data((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        size_t frames = 0;
        size_t at = 1;  // the first byte is how the fuzzer splits the stream
        while (at + 4 <= data.size()) {
            const auto length = static_cast<uint32_t>(static_cast<uint8_t>(data[at])) |
                                static_cast<uint32_t>(static_cast<uint8_t>(data[at + 1])) << 8 |
                                static_cast<uint32_t>(static_cast<uint8_t>(data[at + 2])) << 16 |
                                static_cast<uint32_t>(static_cast<uint8_t>(data[at + 3])) << 24;
            ASSERT_LE(at + 4 + length, data.size()) << seed << " ends inside a frame";
            const std::string frame = data.substr(at, 4 + length);
            try {
                EXPECT_EQ(hexPairs(roundTrip(frame)), hexPairs(frame)) << seed << " frame " << frames;
            } catch (const ProtocolError &error) {
                ADD_FAILURE() << seed << " frame " << frames << ": " << error.what();
            }
            at += 4 + length;
            ++frames;
        }
        EXPECT_EQ(at, data.size()) << seed;
        EXPECT_GT(frames, 1u) << seed;
    }
}
#endif

}  // namespace
