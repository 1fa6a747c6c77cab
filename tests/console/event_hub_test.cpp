// The event hub on its own: what a subscriber is given, in order, when it
// falls behind, and that a device that floods loses its own events only.
#include "console/web/event_hub.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using pddll::host::console::EventHub;

std::string event(const std::string &device, size_t n) {
    return R"({"device":")" + device + R"(","n":)" + std::to_string(n) + "}";
}

// Every frame waiting for the subscriber, taken one by one.
std::vector<std::string> takeAll(EventHub &hub, uint64_t subscription) {
    std::vector<std::string> frames;
    while (auto frame = hub.take(subscription)) frames.push_back(*frame);
    return frames;
}

size_t countOf(const std::vector<std::string> &frames, const std::string &part) {
    size_t count = 0;
    for (const auto &frame : frames) count += frame.find(part) != std::string::npos;
    return count;
}

TEST(EventHub, WakesAnIdleSubscriberAndGivesTheFramesInOrder) {
    EventHub hub(16, 64);
    int wakes = 0;
    const uint64_t subscription = hub.subscribe([&] { ++wakes; }, std::nullopt);
    hub.publish("1", event("1", 1));
    hub.publish("2", event("2", 2));
    EXPECT_EQ(wakes, 1) << "woken again while frames were waiting";
    EXPECT_EQ(takeAll(hub, subscription),
              (std::vector<std::string>{"id: 1\ndata: " + event("1", 1) + "\n\n", "id: 2\ndata: " + event("2", 2) + "\n\n"}));
    hub.publish("1", event("1", 3));
    EXPECT_EQ(wakes, 2);
}

TEST(EventHub, AFloodingDeviceLosesItsOwnOldestEventsWithACountNeverAnothers) {
    constexpr size_t kLimit = 100, kFlood = 5000, kOthers = 20;  // the others within their share (a third)
    EventHub hub(0, kLimit);
    const uint64_t subscription = hub.subscribe([] {}, std::nullopt);
    // The subscriber reads nothing meanwhile: device 1 floods, 2 and 3 send now and then.
    for (size_t i = 0; i < kFlood; ++i) {
        hub.publish("1", event("1", i));
        if (i % (kFlood / kOthers) == 0) {
            hub.publish("2", event("2", i));
            hub.publish("3", event("3", i));
        }
    }
    const std::vector<std::string> frames = takeAll(hub, subscription);
    EXPECT_EQ(countOf(frames, R"("device":"2","n")"), kOthers);
    EXPECT_EQ(countOf(frames, R"("device":"3","n")"), kOthers);
    const size_t kept = countOf(frames, R"("device":"1","n")");
    EXPECT_GT(kept, 0u);
    EXPECT_LE(kept + 2 * kOthers, kLimit + 2 * kOthers);
    // Device 1's newest event is among the kept ones; what it lost is counted, exactly.
    EXPECT_EQ(countOf(frames, event("1", kFlood - 1)), 1u);
    uint64_t lost = 0;
    for (const auto &frame : frames) {
        const size_t at = frame.find(R"(data: {"count":)");
        if (at == std::string::npos) continue;
        EXPECT_NE(frame.find(R"("device":"1","type":"dropped")"), std::string::npos) << frame;
        EXPECT_EQ(frame.find("id:"), std::string::npos) << "a notice takes no event id";
        lost += std::stoull(frame.substr(at + 15));
    }
    EXPECT_EQ(lost + kept, kFlood);
    EXPECT_EQ(countOf(frames, R"("device":"2","type":"dropped")") + countOf(frames, R"("device":"3","type":"dropped")"), 0u);
    // The ids of what was kept still rise.
    uint64_t previous = 0;
    for (const auto &frame : frames) {
        if (frame.rfind("id: ", 0) != 0) continue;
        const uint64_t id = std::stoull(frame.substr(4));
        EXPECT_GT(id, previous);
        previous = id;
    }
}

TEST(EventHub, TellsWhatADeviceLostBeforeItsNextEvent) {
    EventHub hub(0, 2);
    const uint64_t subscription = hub.subscribe([] {}, std::nullopt);
    for (size_t i = 0; i < 5; ++i) hub.publish("1", event("1", i));
    const auto frames = takeAll(hub, subscription);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_EQ(frames[0], "data: {\"count\":3,\"device\":\"1\",\"type\":\"dropped\"}\n\n");
    EXPECT_NE(frames[1].find(event("1", 3)), std::string::npos);
    EXPECT_NE(frames[2].find(event("1", 4)), std::string::npos);
}

TEST(EventHub, ReplaysTheKeptEventsAfterTheLastOneSeen) {
    EventHub hub(3, 64);
    for (size_t i = 1; i <= 5; ++i) hub.publish("1", event("1", i));  // ids 1..5, the last three kept
    const auto all = takeAll(hub, hub.subscribe([] {}, std::nullopt));
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all.front().rfind("id: 3\n", 0), 0u);
    const auto after4 = takeAll(hub, hub.subscribe([] {}, 4));
    ASSERT_EQ(after4.size(), 1u);
    EXPECT_EQ(after4.front().rfind("id: 5\n", 0), 0u);
    EXPECT_EQ(takeAll(hub, hub.subscribe([] {}, 99)).size(), 3u) << "an id it never gave is as none";
}

}  // namespace
