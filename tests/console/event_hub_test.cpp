// The event hub on its own: what a subscriber is given, in order, when it
// falls behind, and that a device that floods loses its own events only.
#include "console/web/event_hub.h"

#include "console/web/device_json.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace {

using pddll::host::console::ArrivingEvent;
using pddll::host::console::EventHub;
using pddll::host::console::Frame;
namespace devices = pddll::host::devices;

std::string event(const std::string &device, size_t n) {
    return R"({"device":")" + device + R"(","n":)" + std::to_string(n) + "}";
}

// Every frame waiting for the subscriber, taken one by one.
std::vector<std::string> takeAll(EventHub &hub, uint64_t subscription) {
    std::vector<std::string> frames;
    while (auto frame = hub.take(subscription)) frames.emplace_back(frame->text());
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

// Who loses an event when the queue is full: the device with the most
// waiting, the newcomer's own on a tie, else the first by name.
TEST(EventHub, TheDeviceWithTheMostWaitingLosesItsOldestTheNewcomerOnATie) {
    EventHub hub(0, 3);
    const uint64_t subscription = hub.subscribe([] {}, std::nullopt);
    // b1; a2 a3; b4: a and b tie at 2, the newcomer b loses b1. c5: a has
    // the most, loses a2. d6: all tie at 1, d loses its own.
    const std::vector<std::pair<std::string, size_t>> sent = {{"b", 1}, {"a", 2}, {"a", 3}, {"b", 4}, {"c", 5}, {"d", 6}};
    for (const auto &[device, n] : sent) hub.publish(device, event(device, n));
    const auto notice = [](const std::string &device) {
        return "data: {\"count\":1,\"device\":\"" + device + "\",\"type\":\"dropped\"}\n\n";
    };
    const auto frame = [](uint64_t id, const std::string &device) {
        return "id: " + std::to_string(id) + "\ndata: " + event(device, id) + "\n\n";
    };
    EXPECT_EQ(takeAll(hub, subscription),
              (std::vector<std::string>{notice("a"), frame(3, "a"), notice("b"), frame(4, "b"), frame(5, "c"), notice("d")}));
    // y and z tie at 2 above the newcomer x: y, the first by name, loses its oldest.
    EventHub four(0, 4);
    const uint64_t other = four.subscribe([] {}, std::nullopt);
    const std::vector<std::pair<std::string, size_t>> tied = {{"z", 1}, {"z", 2}, {"y", 3}, {"y", 4}, {"x", 5}};
    for (const auto &[device, n] : tied) four.publish(device, event(device, n));
    EXPECT_EQ(takeAll(four, other),
              (std::vector<std::string>{frame(1, "z"), frame(2, "z"), notice("y"), frame(4, "y"), frame(5, "x")}));
}

// The rule in its plainest form, a walk of the queue per event: what the hub
// gives must be what this gives, for any order of events and reads.
class PlainQueue {
public:
    explicit PlainQueue(size_t limit) : limit_(limit) {}
    void publish(const std::string &device, uint64_t id) {
        queue_.emplace_back(device, id);
        ++waiting_[device];
        if (queue_.size() <= limit_) return;
        auto most = waiting_.find(device);
        for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
            if (it->second > most->second) most = it;
        }
        const std::string loser = most->first;
        queue_.erase(std::find_if(queue_.begin(), queue_.end(), [&](const auto &queued) { return queued.first == loser; }));
        if (--most->second == 0) waiting_.erase(most);
        ++dropped_[loser];
    }
    // "n" for an event, "-device-count" for a notice, "" for nothing.
    std::string take() {
        auto dropped = queue_.empty() ? dropped_.begin() : dropped_.find(queue_.front().first);
        if (dropped != dropped_.end()) {
            const std::string notice = "-" + dropped->first + "-" + std::to_string(dropped->second);
            dropped_.erase(dropped);
            return notice;
        }
        if (queue_.empty()) return "";
        const auto [device, id] = queue_.front();
        queue_.pop_front();
        if (--waiting_[device] == 0) waiting_.erase(device);
        return std::to_string(id);
    }

private:
    size_t limit_;
    std::deque<std::pair<std::string, uint64_t>> queue_;
    std::map<std::string, size_t> waiting_;
    std::map<std::string, uint64_t> dropped_;
};

std::string summary(const std::optional<Frame> &frame) {
    if (!frame) return "";
    const std::string_view text = frame->text();
    if (text.rfind("id: ", 0) == 0) return std::string(text.substr(4, text.find('\n') - 4));
    const size_t device = text.find("\"device\":\"") + 10;
    const size_t count = text.find("\"count\":") + 8;
    return "-" + std::string(text.substr(device, text.find('"', device) - device)) + "-" +
           std::string(text.substr(count, text.find(',', count) - count));
}

TEST(EventHub, AFullQueueLosesWhatThePlainRuleLoses) {
    for (const size_t limit : {1, 3, 16}) {
        for (const size_t devices : {2, 5, 40}) {
            std::mt19937 random(static_cast<unsigned>(limit * 100 + devices));
            EventHub hub(0, limit);
            PlainQueue plain(limit);
            const uint64_t subscription = hub.subscribe([] {}, std::nullopt);
            uint64_t id = 0;
            for (size_t step = 0; step < 4000; ++step) {
                // Bursts of one device beside the others, and reads now and then.
                if (random() % 3 != 0) {
                    const std::string device = "d" + std::to_string(random() % 4 == 0 ? 0 : random() % devices);
                    hub.publish(device, event(device, ++id));
                    plain.publish(device, id);
                } else {
                    ASSERT_EQ(summary(hub.take(subscription)), plain.take()) << "limit " << limit << ", devices " << devices << ", step " << step;
                }
            }
            while (true) {
                const std::string expected = plain.take();
                ASSERT_EQ(summary(hub.take(subscription)), expected);
                if (expected.empty()) break;
            }
        }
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

// Devices whose events were all taken (more of them than a queue holds)
// weigh nothing when the queue is next full: the flooding device still pays.
TEST(EventHub, DevicesThatWereReadWeighNothingWhenTheQueueFills) {
    constexpr size_t kLimit = 8;
    EventHub hub(0, kLimit);
    const uint64_t subscription = hub.subscribe([] {}, std::nullopt);
    for (size_t round = 0; round < 3; ++round) {
        for (size_t device = 0; device < 3 * kLimit; ++device) {
            hub.publish("d" + std::to_string(device), event("d" + std::to_string(device), round));
            ASSERT_EQ(takeAll(hub, subscription).size(), 1u);
        }
    }
    EXPECT_EQ(hub.waiting(subscription), 0u);
    hub.publish("d1", event("d1", 100));
    for (size_t i = 0; i < 3 * kLimit; ++i) hub.publish("flood", event("flood", i));
    hub.publish("d2", event("d2", 100));
    const auto frames = takeAll(hub, subscription);
    EXPECT_EQ(countOf(frames, event("d1", 100)), 1u);
    EXPECT_EQ(countOf(frames, event("d2", 100)), 1u);
    EXPECT_EQ(countOf(frames, R"("device":"flood","type":"dropped")"), 1u);
    EXPECT_EQ(countOf(frames, R"("device":"flood","n")"), kLimit - 2);
    EXPECT_EQ(frames.size(), kLimit + 1);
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

// The core's events as the hub is given them when no stream is open: whole,
// their JSON built only when a subscriber asks.
std::vector<devices::DeviceEvent> coreEvents() {
    devices::DeviceEvent call;
    call.kind = devices::DeviceEvent::Kind::call;
    call.device = "12";
    call.command = 7;
    call.call = "pddll_execute(handle, 102, 5)";
    call.result = 3;
    devices::DeviceEvent callback;
    callback.kind = devices::DeviceEvent::Kind::callback;
    callback.device = "12";
    callback.command = 7;
    callback.callbackKind = "sendData";
    callback.bytes = std::string("\x81\x01\x06\x01\xff\n", 6);
    callback.delivered = true;
    devices::DeviceEvent outcome;
    outcome.kind = devices::DeviceEvent::Kind::outcome;
    outcome.device = "12";
    outcome.command = 7;
    outcome.outcome.id = 7;
    outcome.outcome.kind = devices::Outcome::Kind::called;
    outcome.outcome.sent = {{std::string("\x90\x41\xff", 3), true, ""}};
    devices::DeviceEvent link;
    link.kind = devices::DeviceEvent::Kind::link;
    link.device = "3";
    link.state = "down";
    link.message = "not UTF-8: \xc3\x28, a line\r\nbreak";
    return {call, callback, outcome, link};
}

TEST(EventHub, BuildsAKeptEventsFrameOnlyWhenASubscriberNeedsItAsTheJsonWouldBe) {
    const auto events = coreEvents();
    EventHub hub(16, 64);
    ASSERT_FALSE(hub.hasSubscribers());
    for (const auto &event : events) {
        auto arriving = std::make_unique<ArrivingEvent>();
        arriving->event = event;
        hub.publish(arriving);
    }
    std::vector<std::string> expected;
    for (size_t i = 0; i < events.size(); ++i) {
        expected.push_back(pddll::host::console::eventFrame(i + 1, pddll::host::console::eventJson(events[i])));
    }
    const uint64_t first = hub.subscribe([] {}, std::nullopt);
    EXPECT_TRUE(hub.hasSubscribers());
    EXPECT_EQ(takeAll(hub, first), expected);
    // Published with its JSON built already (as a device's thread does while
    // a stream is open): the same text, for the live subscriber and a later one.
    auto built = std::make_unique<ArrivingEvent>();
    built->event.device = events[0].device;
    built->json = pddll::host::console::eventJson(events[0]);
    built->hasJson = true;
    hub.publish(built);
    const std::string fifth = pddll::host::console::eventFrame(5, pddll::host::console::eventJson(events[0]));
    EXPECT_EQ(takeAll(hub, first), std::vector<std::string>{fifth});
    EXPECT_EQ(takeAll(hub, hub.subscribe([] {}, 3)), (std::vector<std::string>{expected[3], fifth}));
    hub.unsubscribe(first);
    EXPECT_TRUE(hub.hasSubscribers()) << "one subscriber is left";
}

TEST(EventHub, KeepsTheNewestEventsInOrderAsTheRingTurns) {
    constexpr size_t kKept = 4;
    EventHub hub(kKept, 64);
    std::unique_ptr<ArrivingEvent> arriving;
    for (size_t n = 1; n <= 11; ++n) {
        // What the hub hands back is filled again, as the server does: an
        // event it let go, once it keeps as many as it may.
        if (!arriving) {
            EXPECT_LE(n, kKept + 1) << "nothing handed back with the ring full";
            arriving = std::make_unique<ArrivingEvent>();
        }
        arriving->event.kind = devices::DeviceEvent::Kind::notice;
        arriving->event.device = std::to_string(n % 3);
        arriving->event.message = "n" + std::to_string(n);
        hub.publish(arriving);
    }
    const auto frames = takeAll(hub, hub.subscribe([] {}, std::nullopt));
    ASSERT_EQ(frames.size(), kKept);
    for (size_t i = 0; i < kKept; ++i) {
        const size_t n = 11 - kKept + 1 + i;
        EXPECT_EQ(frames[i].rfind("id: " + std::to_string(n) + "\n", 0), 0u) << frames[i];
        EXPECT_NE(frames[i].find("\"message\":\"n" + std::to_string(n) + "\""), std::string::npos) << frames[i];
    }
}

TEST(EventHub, SubscribersShareOneFrame) {
    EventHub hub(0, 8);
    const uint64_t one = hub.subscribe([] {}, std::nullopt);
    const uint64_t other = hub.subscribe([] {}, std::nullopt);
    hub.publish("1", event("1", 1));
    const auto a = hub.take(one);
    const auto b = hub.take(other);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text(), "id: 1\ndata: " + event("1", 1) + "\n\n");
    EXPECT_EQ(a->text().data(), b->text().data()) << "the frame was built twice";
}

TEST(Frame, CopiesShareTheTextThatLivesAsLongAsOneHoldsIt) {
    Frame copy;
    EXPECT_FALSE(copy);
    {
        std::string source = "id: 1\ndata: x\n\n";
        const Frame frame = Frame::copyOf(source);
        source.assign(source.size(), '?');
        copy = frame;
        EXPECT_EQ(copy.text().data(), frame.text().data());
    }
    EXPECT_EQ(copy.text(), "id: 1\ndata: x\n\n");
    Frame moved = std::move(copy);
    EXPECT_EQ(moved.text(), "id: 1\ndata: x\n\n");
    EXPECT_FALSE(copy);  // NOLINT(bugprone-use-after-move): a moved-from frame is empty
    EXPECT_EQ(Frame::literal(": ping\n\n").text(), ": ping\n\n");
    EXPECT_TRUE(Frame::copyOf(""));
}

}  // namespace
