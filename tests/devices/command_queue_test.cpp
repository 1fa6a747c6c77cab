// The per-device command queue: FIFO, a waiting move replaced by a newer one,
// and nothing else ever dropped or reordered; also under a real producer and
// consumer on two threads.
#include "devices/command_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using pddll::host::devices::CommandQueue;
using pddll::host::Operation;
using pddll::host::devices::PushOutcome;
using pddll::host::devices::QueuedCommand;
using pddll::host::devices::Reopen;

// "g5" go to 5, "s5" store 5, "a7" aux 7, "mN" move N 0 0, "eX" event X, "r" reopen.
QueuedCommand parse(const std::string &word) {
    const std::string rest = word.substr(1);
    switch (word[0]) {
    case 'g': return Operation::gotoPresetNumber(std::stoi(rest));
    case 's': return Operation::storePresetNumber(std::stoi(rest));
    case 'a': return Operation::auxIndex(std::stoi(rest));
    case 'm': return Operation::movement(std::stoi(rest), 0, 0);
    case 'r': return Reopen{};
    default: return Operation::eventNamed(rest, "");
    }
}

std::string describe(const QueuedCommand &queued) {
    const auto *command = queued.operation();
    if (command == nullptr) return "r";
    switch (command->kind) {
    case Operation::gotoPreset: return "g" + std::to_string(command->numbers[0]);
    case Operation::storePreset: return "s" + std::to_string(command->numbers[0]);
    case Operation::aux: return "a" + std::to_string(command->numbers[0]);
    case Operation::move: return "m" + std::to_string(command->numbers[0]);
    case Operation::event: return "e" + command->name;
    case Operation::exec: return "x" + std::to_string(command->numbers[0]);
    }
    return "?";
}

// The operation a queued command holds; fails the test when it holds a reopen.
Operation operationOf(const std::optional<QueuedCommand> &queued) {
    EXPECT_TRUE(queued.has_value());
    const auto *operation = queued ? queued->operation() : nullptr;
    EXPECT_NE(operation, nullptr) << "expected an operation";
    return operation ? *operation : Operation{};
}

std::string takeAll(CommandQueue &queue) {
    std::string taken;
    while (queue.waiting() > 0) taken += (taken.empty() ? "" : " ") + describe(*queue.take());
    return taken;
}

struct OrderCase {
    const char *pushed;
    const char *taken;
};

class CommandQueueOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(CommandQueueOrder, KeepsOrderAndLetsOnlyAWaitingMoveBeReplaced) {
    CommandQueue queue;
    std::istringstream words(GetParam().pushed);
    for (std::string word; words >> word;) queue.push(parse(word));
    EXPECT_EQ(takeAll(queue), GetParam().taken);
}

INSTANTIATE_TEST_SUITE_P(
    Sequences, CommandQueueOrder,
    ::testing::Values(
        OrderCase{"g1 s2 a3 eAcceleration g1", "g1 s2 a3 eAcceleration g1"},  // FIFO, duplicates kept
        OrderCase{"m1 m2 m3", "m3"},                                         // latest move wins
        OrderCase{"g1 m1 m2", "g1 m2"},
        OrderCase{"m1 g5 m2", "m1 g5 m2"},                 // a move never jumps over a preset
        OrderCase{"m1 m2 a7 m3 m4 eX m5", "m2 a7 m4 eX m5"},
        OrderCase{"m1 eaddress m2 m0", "m1 eaddress m0"},  // the stop after a move is kept
        OrderCase{"m1 r m2 m3", "m1 r m3"}));              // a reopen is never replaced nor jumped  // the stop after a move is kept

TEST(CommandQueue, ReplacesOnlyAMoveNotYetTaken) {
    CommandQueue queue;
    EXPECT_EQ(queue.push(parse("m1")), PushOutcome::queued);
    EXPECT_EQ(describe(*queue.take()), "m1");
    // The worker holds m1 now: m2 is a new command, m3 replaces m2.
    EXPECT_EQ(queue.push(parse("m2")), PushOutcome::queued);
    EXPECT_EQ(queue.push(parse("m3")), PushOutcome::replacedMove);
    EXPECT_EQ(takeAll(queue), "m3");
}

TEST(CommandQueue, KeepsAllOfAMoveAndItsTexts) {
    CommandQueue queue;
    queue.push(parse("eaddress"));
    queue.push(Operation::movement(-10, 5, 100));
    queue.push(Operation::eventNamed("7", "1"));
    EXPECT_EQ(operationOf(queue.take()).name, "address");
    const Operation taken = operationOf(queue.take());
    EXPECT_EQ(taken.kind, Operation::move);
    EXPECT_EQ(taken.numbers[0], -10);
    EXPECT_EQ(taken.numbers[1], 5);
    EXPECT_EQ(taken.numbers[2], 100);
    const Operation control = operationOf(queue.take());
    EXPECT_EQ(control.name, "7");
    EXPECT_EQ(control.value, "1");
}

TEST(CommandQueue, RefusesBeyondItsCapacityButStillTakesTheLatestMove) {
    CommandQueue queue(2);
    EXPECT_EQ(queue.push(parse("g1")), PushOutcome::queued);
    EXPECT_EQ(queue.push(parse("m1")), PushOutcome::queued);
    EXPECT_EQ(queue.push(parse("a7")), PushOutcome::full);
    EXPECT_EQ(queue.push(parse("m2")), PushOutcome::replacedMove);  // takes no room
    EXPECT_EQ(takeAll(queue), "g1 m2");
    EXPECT_EQ(queue.push(parse("a7")), PushOutcome::queued);
}

TEST(CommandQueue, StopWakesABlockedTakeAndRefusesWhatFollows) {
    CommandQueue queue;
    std::atomic<bool> returned{false};
    std::optional<QueuedCommand> got = parse("g1");
    std::thread worker([&] {
        got = queue.take();
        returned = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(returned);  // nothing to take: still blocked
    queue.stop();
    worker.join();
    EXPECT_FALSE(got.has_value());
    EXPECT_EQ(queue.push(parse("g2")), PushOutcome::stopped);
    EXPECT_FALSE(queue.take().has_value());
}

TEST(CommandQueue, StopDiscardsWhatStillWaits) {
    CommandQueue queue;
    queue.push(parse("g1"));
    queue.push(parse("g2"));
    queue.stop();
    EXPECT_EQ(queue.waiting(), 0u);
    EXPECT_FALSE(queue.take().has_value());
}

// A producer pushes rounds of "a burst of moves, then one aux function";
// a slower consumer takes. Every aux arrives, in order; moves arrive in
// increasing order, each between the aux functions it was pushed between;
// and the last move of every burst arrives (only a newer move may replace one).
TEST(CommandQueueThreads, ProducerAndConsumerKeepTheOrder) {
    constexpr int kRounds = 2000, kBurst = 7;
    CommandQueue queue;
    std::vector<Operation> taken;
    std::thread consumer([&] {
        while (auto command = queue.take()) {
            taken.push_back(*command->operation());
            if (taken.size() % 64 == 0) std::this_thread::yield();
        }
    });
    for (int round = 0; round < kRounds; ++round) {
        for (int m = 0; m < kBurst; ++m) {
            while (queue.push(Operation::movement(round, m, 0)) == PushOutcome::full) std::this_thread::yield();
        }
        while (queue.push(Operation::auxIndex(round)) == PushOutcome::full) std::this_thread::yield();
    }
    // The last aux marks the end; wait for it, bounded.
    for (int wait = 0; wait < 5000 && queue.waiting() > 0; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    queue.stop();
    consumer.join();

    int nextAux = 0;
    int lastMoveRound = -1, lastMoveStep = -1;
    bool lastOfBurstSeen = false;
    for (const Operation &command : taken) {
        if (command.kind == Operation::aux) {
            ASSERT_EQ(command.numbers[0], nextAux) << "an aux function was lost or reordered";
            ASSERT_TRUE(lastOfBurstSeen) << "the last move before aux " << nextAux << " was lost";
            ++nextAux;
            lastOfBurstSeen = false;
            continue;
        }
        ASSERT_EQ(command.kind, Operation::move);
        const int round = command.numbers[0], step = command.numbers[1];
        ASSERT_EQ(round, nextAux) << "a move crossed an aux function";
        ASSERT_TRUE(round > lastMoveRound || step > lastMoveStep) << "moves out of order";
        lastMoveRound = round, lastMoveStep = step;
        lastOfBurstSeen = step == kBurst - 1;
    }
    EXPECT_EQ(nextAux, kRounds);
}

// Commands pushed one at a time, each after the last was taken, to takers
// that sleep between them: a push that failed to wake a sleeping taker
// would leave its command waiting, and the bounded wait below would see it.
// Each command is taken exactly once.
TEST(CommandQueueThreads, EveryPushWakesASleepingTaker) {
    constexpr int kCommands = 2000, kTakers = 4;
    CommandQueue queue;
    std::atomic<int> takenCount{0};
    std::vector<std::atomic<int>> seen(kCommands);
    std::vector<std::thread> takers;
    for (int t = 0; t < kTakers; ++t) {
        takers.emplace_back([&] {
            while (auto command = queue.take()) {
                seen[static_cast<size_t>(command->operation()->numbers[0])]++;
                takenCount++;
            }
        });
    }
    int pushed = 0;
    for (; pushed < kCommands; ++pushed) {
        EXPECT_EQ(queue.push(Operation::auxIndex(pushed)), PushOutcome::queued);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (takenCount.load() <= pushed && std::chrono::steady_clock::now() < until) std::this_thread::yield();
        if (takenCount.load() != pushed + 1) {
            ADD_FAILURE() << "command " << pushed << " was left waiting";
            break;
        }
    }
    queue.stop();  // wakes every taker, whatever happened above
    for (std::thread &taker : takers) taker.join();
    EXPECT_EQ(pushed, kCommands);
    for (int i = 0; i < pushed; ++i) EXPECT_EQ(seen[static_cast<size_t>(i)].load(), 1) << "command " << i;
}

}  // namespace
