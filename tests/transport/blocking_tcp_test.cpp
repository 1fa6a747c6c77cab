// The blocking connection over TCP, against a peer of the test's own on a
// loopback address: what a command-line host sees.
#include "transport/blocking_connection.h"
#include "loopback_peer.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <ostream>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using namespace pddll::host::transport;
using transport_test::LoopbackPeer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

BlockingConnection connectTo(const LoopbackPeer &peer, BlockingOptions options = {}) {
    return BlockingConnection(parseEndpoint(peer.uri()), options);
}

// Polls for a state the connection's own thread reaches; false when it does not within the limit.
template <class Condition>
bool eventually(Condition condition, std::chrono::milliseconds limit = 2s) {
    for (const auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(1ms)) {
        if (condition()) return true;
    }
    return condition();
}

std::string pattern(std::size_t size) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + i / 251);
    return bytes;
}

class LoopbackAddress : public testing::TestWithParam<const char *> {
protected:
    void SetUp() override {
        try {
            peer_ = std::make_unique<LoopbackPeer>(LoopbackPeer::Options{GetParam()});
        } catch (const std::exception &error) {
            GTEST_SKIP() << "no " << GetParam() << " on this machine: " << error.what();
        }
    }
    std::unique_ptr<LoopbackPeer> peer_;
};

TEST_P(LoopbackAddress, BytesArriveCompleteAndInOrder) {
    BlockingConnection link = connectTo(*peer_);
    ASSERT_TRUE(peer_->accept());
    const std::string commands[] = {std::string("init1234"), std::string("goto-  5\0", 9), "aux-- 22",
                                    pattern(256 * 1024)};
    std::string all;
    for (const std::string &command : commands) {
        link.write(command);
        all += command;
    }
    EXPECT_EQ(peer_->read(all.size()), all);
}

INSTANTIATE_TEST_SUITE_P(Tcp, LoopbackAddress, testing::Values("127.0.0.1", "::1"),
                         [](const auto &test) { return std::string(test.param[0] == ':' ? "IPv6" : "IPv4"); });

TEST(BlockingTcp, BytesSentBackAreReceivedWithTheirTimes) {
    LoopbackPeer peer;
    BlockingConnection link = connectTo(peer);
    ASSERT_TRUE(peer.accept());
    std::string received;
    std::vector<ReceivedChunk> chunks;
    const auto collect = [&](std::size_t want) {
        return eventually([&] {
            for (ReceivedChunk &chunk : link.takeReceived().chunks) {
                received += chunk.bytes;
                chunks.push_back(std::move(chunk));
            }
            return received.size() >= want;
        });
    };

    const auto beforeFirst = Clock::now();
    peer.send(std::string("ack\0\r\n", 6));
    ASSERT_TRUE(collect(6));
    const auto beforeSecond = Clock::now();
    const std::size_t firstChunks = chunks.size();
    peer.send("pos 10 20");
    ASSERT_TRUE(collect(15));
    const auto after = Clock::now();

    EXPECT_EQ(received, std::string("ack\0\r\npos 10 20", 15));
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_GE(chunks[i].time, i < firstChunks ? beforeFirst : beforeSecond);
        EXPECT_LE(chunks[i].time, i < firstChunks ? beforeSecond : after);
    }
    EXPECT_TRUE(link.takeReceived().chunks.empty());  // each chunk is handed over once
}

// A device that sends more than is kept between two looks: the first bytes
// are kept whole and in order, the rest counted, nothing lost from the count,
// and the next look starts afresh.
TEST(BlockingTcp, BytesBeyondTheKeptBoundAreCountedNotKept) {
    LoopbackPeer peer;
    BlockingOptions options;
    options.keptReceivedBytes = 10000;
    BlockingConnection link = connectTo(peer, options);
    ASSERT_TRUE(peer.accept());
    const std::string flood = pattern(1 << 20);
    const auto before = Clock::now();
    peer.send(flood);
    std::string kept;  // in order up to the first dropped byte, after it only what the later looks kept
    std::size_t dropped = 0, keptBeforeDropping = 0;
    Clock::time_point firstDropped{};
    ASSERT_TRUE(eventually([&] {
        const Received received = link.takeReceived();
        std::size_t keptThisLook = 0;
        for (const auto &chunk : received.chunks) keptThisLook += chunk.bytes.size();
        EXPECT_LE(keptThisLook, options.keptReceivedBytes);
        for (const auto &chunk : received.chunks) kept += chunk.bytes;
        if (dropped == 0 && received.droppedBytes > 0) {
            firstDropped = received.firstDropped;
            keptBeforeDropping = kept.size();
        }
        dropped += received.droppedBytes;
        return kept.size() + dropped >= flood.size();
    }, 5s));
    EXPECT_EQ(kept.size() + dropped, flood.size());
    EXPECT_GT(dropped, 0u);
    EXPECT_EQ(kept.substr(0, keptBeforeDropping), flood.substr(0, keptBeforeDropping));
    EXPECT_GE(firstDropped, before);

    peer.send("after");  // the next look keeps again
    std::string next;
    ASSERT_TRUE(eventually([&] {
        for (const auto &chunk : link.takeReceived().chunks) next += chunk.bytes;
        return next.size() >= 5;
    }));
    EXPECT_EQ(next, "after");
}

TEST(BlockingTcp, APortNobodyListensOnRefuses) {
    LoopbackPeer peer;
    const std::string uri = peer.uri();
    peer.stopListening();
    try {
        BlockingConnection link(parseEndpoint(uri));
        FAIL() << "connected";
    } catch (const TransportError &error) {
        EXPECT_EQ(error.kind(), FaultKind::refused);
        EXPECT_EQ(error.fault().message, uri + ": connection refused");
    }
}

TEST(BlockingTcp, ConnectGivesUpAfterTheConnectTimeout) {
    // A listener whose queue is full lets further handshakes go unanswered.
    LoopbackPeer peer(LoopbackPeer::Options{"127.0.0.1", 0, 0});
    std::vector<std::unique_ptr<BlockingConnection>> queued;
    for (int attempt = 0; attempt < 8; ++attempt) {
        try {
            queued.push_back(std::make_unique<BlockingConnection>(parseEndpoint(peer.uri()),
                                                                  BlockingOptions{300ms, 300ms}));
        } catch (const TransportError &error) {
            EXPECT_EQ(error.kind(), FaultKind::connectTimedOut);
            EXPECT_EQ(error.fault().message, peer.uri() + ": no connection within 300 ms");
            return;
        }
    }
    FAIL() << "every connect went through";
}

// Many writes from two threads at once to a slow reader, so that the system
// takes only part of some at once and the loop sends the rest: each write
// still arrives whole.
TEST(BlockingTcp, WritesFromTwoThreadsNeverInterleave) {
    LoopbackPeer peer(LoopbackPeer::Options{"127.0.0.1", 4096});  // a small window keeps the buffers near full
    BlockingConnection link = connectTo(peer);
    ASSERT_TRUE(peer.accept());
    constexpr std::size_t kBlock = 16 * 1024;
    constexpr int kBlocksEach = 1000;
    std::vector<std::future<void>> writers;  // a write that fails shows as its exception
    for (const char fill : {'a', 'b'}) {
        writers.push_back(std::async(std::launch::async, [&link, fill] {
            const std::string block(kBlock, fill);
            for (int i = 0; i < kBlocksEach; ++i) link.write(block);
        }));
    }
    const std::string arrived = peer.read(2 * kBlocksEach * kBlock, 20s);
    for (auto &writer : writers) writer.get();
    ASSERT_EQ(arrived.size(), 2 * kBlocksEach * kBlock);
    for (std::size_t at = 0; at < arrived.size(); at += kBlock) {
        ASSERT_EQ(std::string_view(arrived).substr(at, kBlock).find_first_not_of(arrived[at]), std::string_view::npos)
            << "the block at byte " << at << " holds bytes of the other thread's";
    }
}

struct PeerEnding {
    const char *name;
    void (LoopbackPeer::*end)();
    FaultKind kind;
    const char *message;
};

void PrintTo(const PeerEnding &ending, std::ostream *out) { *out << ending.name; }

class PeerEndsTheSession : public testing::TestWithParam<PeerEnding> {};

TEST_P(PeerEndsTheSession, TheNextWriteFailsWithThatFault) {
    LoopbackPeer peer;
    BlockingConnection link = connectTo(peer);
    ASSERT_TRUE(peer.accept());
    link.write("goto-  1");
    ASSERT_EQ(peer.read(8), "goto-  1");

    (peer.*GetParam().end)();
    ASSERT_TRUE(eventually([&] { return link.fault().has_value(); })) << "the drop went unnoticed";
    EXPECT_EQ(link.fault()->kind, GetParam().kind);
    EXPECT_EQ(link.fault()->message, peer.uri() + ": " + GetParam().message);
    try {
        link.write("goto-  2");
        FAIL() << "the write went through";
    } catch (const TransportError &error) {
        EXPECT_EQ(error.kind(), GetParam().kind);
        EXPECT_EQ(error.fault().bytesSent, 0u);
        EXPECT_EQ(error.fault().message, peer.uri() + ": " + GetParam().message + "; 0 of 8 bytes sent");
    }
}

INSTANTIATE_TEST_SUITE_P(
    BlockingTcp, PeerEndsTheSession,
    testing::Values(PeerEnding{"Closed", &LoopbackPeer::closeOrderly, FaultKind::closedByDevice,
                               "connection closed by the device"},
                    PeerEnding{"Reset", &LoopbackPeer::reset, FaultKind::reset, "connection reset by the device"}),
    [](const auto &test) { return std::string(test.param.name); });

TEST(BlockingTcp, APeerThatStopsReadingTimesTheWriteOut) {
    LoopbackPeer peer(LoopbackPeer::Options{"127.0.0.1", 4096});
    const auto timeout = 300ms;
    BlockingConnection link = connectTo(peer, BlockingOptions{2s, timeout});
    ASSERT_TRUE(peer.accept());

    // Writes go into the socket buffers until they are full; one then stalls.
    // Each runs on a thread of its own, so that a write the timeout fails to
    // end is ended by a reset from the peer instead of hanging the test.
    const std::string block = pattern(1024 * 1024);
    for (int written = 0; written < 64; ++written) {
        const auto start = Clock::now();
        auto outcome = std::async(std::launch::async, [&]() -> std::optional<TransportError> {
            try {
                link.write(block);
                return std::nullopt;
            } catch (const TransportError &error) {
                return error;
            }
        });
        if (outcome.wait_for(timeout + 5s) != std::future_status::ready) {
            peer.reset();
            outcome.wait();
            FAIL() << "a write to a peer that reads nothing did not time out";
        }
        const auto took = Clock::now() - start;
        const std::optional<TransportError> error = outcome.get();
        if (!error) continue;
        EXPECT_EQ(error->kind(), FaultKind::writeTimedOut);
        EXPECT_LT(error->fault().bytesSent, block.size());
        EXPECT_EQ(error->fault().message, peer.uri() + ": write timed out after 300 ms (the device is not reading); " +
                                              std::to_string(error->fault().bytesSent) + " of 1048576 bytes sent");
        EXPECT_GE(took, timeout);
        ASSERT_TRUE(link.fault().has_value());
        EXPECT_EQ(link.fault()->kind, FaultKind::writeTimedOut);
        // The device now holds a partial command: the link takes no more.
        EXPECT_THROW(link.write("goto-  1"), TransportError);
        // What the fault counts as sent is what arrives, however the write
        // was split between the caller's thread and the loop.
        const std::size_t expected = static_cast<std::size_t>(written) * block.size() + error->fault().bytesSent;
        EXPECT_EQ(peer.read(expected + 1, 10s).size(), expected);
        return;
    }
    FAIL() << "64 MiB went into a peer that reads nothing";
}

TEST(BlockingTcp, WritesAfterCloseFail) {
    LoopbackPeer peer;
    BlockingConnection link = connectTo(peer);
    link.close();
    try {
        link.write("goto-  1");
        FAIL() << "the write went through";
    } catch (const TransportError &error) {
        EXPECT_EQ(error.kind(), FaultKind::closed);
        EXPECT_EQ(error.fault().message, peer.uri() + ": connection closed by the host; 0 of 8 bytes sent");
    }
    EXPECT_FALSE(link.fault().has_value());  // closing is no fault
}

}  // namespace
