// The asynchronous connection on an event loop the test runs, as the web
// console runs it: queued writes, handlers never inside the call, the drop
// reported once, and close() finishing what is in flight.
#include "transport/connection.h"
#include "loopback_peer.h"

#include <gtest/gtest.h>

namespace {

using namespace pddll::host::transport;
using transport_test::LoopbackPeer;
using namespace std::chrono_literals;

class AsyncConnection : public testing::Test {
protected:
    // Runs the loop until the condition holds, for at most the limit.
    template <class Condition>
    bool runUntil(Condition condition, std::chrono::milliseconds limit = 2s) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!condition() && std::chrono::steady_clock::now() < end) {
            io_.restart();
            io_.run_one_for(10ms);
        }
        return condition();
    }

    void open(LinkHandlers handlers = {}) {
        bool opened = false;
        connection_.asyncOpen(2s, std::move(handlers), [&](std::optional<Fault> fault) {
            EXPECT_FALSE(fault) << fault->message;
            opened = true;
        });
        ASSERT_TRUE(runUntil([&] { return opened; }));
        ASSERT_TRUE(peer_.accept());
    }

    LoopbackPeer peer_{LoopbackPeer::Options{"127.0.0.1", 4096}};
    boost::asio::io_context io_;
    Connection connection_{io_, parseEndpoint(peer_.uri())};
};

TEST_F(AsyncConnection, QueuedWritesGoOutInOrderAndCompleteInOrder) {
    open();
    std::vector<int> completed;
    std::string all;
    for (int i = 0; i < 5; ++i) {
        const std::string command = "aux--" + std::to_string(100 + i);
        all += command;
        connection_.asyncWrite(command, 2s, [&completed, i](std::optional<Fault> fault) {
            EXPECT_FALSE(fault) << fault->message;
            completed.push_back(i);
        });
    }
    EXPECT_TRUE(completed.empty()) << "a handler ran inside asyncWrite()";
    ASSERT_TRUE(runUntil([&] { return completed.size() == 5; }));
    EXPECT_EQ(completed, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(peer_.read(all.size()), all);
}

TEST_F(AsyncConnection, TheDropIsReportedOnceAndFailsLaterWrites) {
    std::string received;
    std::vector<Fault> drops;
    open(LinkHandlers{[&](ReceivedChunk chunk) { received += chunk.bytes; },
                      [&](const Fault &fault) { drops.push_back(fault); }});
    peer_.send("bye");
    peer_.closeOrderly();
    ASSERT_TRUE(runUntil([&] { return !drops.empty(); }));
    EXPECT_EQ(received, "bye");  // what came before the end is still delivered
    EXPECT_EQ(drops[0].kind, FaultKind::closedByDevice);

    std::optional<Fault> writeFault;
    connection_.asyncWrite("goto-  3", 2s, [&](std::optional<Fault> fault) { writeFault = std::move(fault); });
    ASSERT_TRUE(runUntil([&] { return writeFault.has_value(); }));
    EXPECT_EQ(writeFault->kind, FaultKind::closedByDevice);
    EXPECT_EQ(drops.size(), 1u);
}

TEST_F(AsyncConnection, CloseCompletesWritesInFlightAndEndsTheCallbacks) {
    int drops = 0, chunks = 0;
    open(LinkHandlers{[&](ReceivedChunk) { ++chunks; }, [&](const Fault &) { ++drops; }});
    // The peer reads nothing, so this write is still going when close() comes.
    const std::string large(32 * 1024 * 1024, 'x');
    std::vector<Fault> faults;
    connection_.asyncWrite(large, 5s, [&](std::optional<Fault> fault) { faults.push_back(fault.value_or(Fault{FaultKind::ioError, "no fault", 0})); });
    connection_.asyncWrite("goto-  1", 5s, [&](std::optional<Fault> fault) { faults.push_back(fault.value_or(Fault{FaultKind::ioError, "no fault", 0})); });
    io_.restart();
    io_.poll();  // the first write fills the buffers
    peer_.send("late reply");
    connection_.close();
    ASSERT_TRUE(runUntil([&] { return faults.size() == 2; }));

    EXPECT_EQ(faults[0].kind, FaultKind::closed);
    EXPECT_LT(faults[0].bytesSent, large.size());
    EXPECT_EQ(faults[0].message, peer_.uri() + ": connection closed by the host; " +
                                     std::to_string(faults[0].bytesSent) + " of 33554432 bytes sent");
    EXPECT_EQ(faults[1].kind, FaultKind::closed);
    EXPECT_EQ(faults[1].bytesSent, 0u);
    io_.restart();
    io_.run_for(50ms);
    EXPECT_EQ(drops, 0);
    EXPECT_EQ(chunks, 0);
}

TEST_F(AsyncConnection, AWriteBeforeOpenFailsAsNotOpen) {
    std::optional<Fault> failure;
    connection_.asyncWrite("goto-  1", 1s, [&](std::optional<Fault> fault) { failure = std::move(fault); });
    ASSERT_TRUE(runUntil([&] { return failure.has_value(); }));
    EXPECT_EQ(failure->kind, FaultKind::closed);
    EXPECT_EQ(failure->message, peer_.uri() + ": connection not open; 0 of 8 bytes sent");
}

}  // namespace
