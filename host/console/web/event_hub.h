// The core's events on their way to every open event stream, as
// server-sent-event frames. Keeps the most recent ones, so a page that opens
// (or reconnects, naming the last id it saw) still gets what it missed.
//
// Each subscriber has a queue of its own, bounded, and kept fair between the
// devices: when it is full, the device with the most events waiting loses
// its oldest one (a device flooding the log pays for it, never another
// device), and the subscriber is then told how many of that device's events
// it missed, as {"type":"dropped","device":"N","count":K} before the next
// event of that device (or once the queue is empty).
// Not thread-safe: the server uses it from its own strand only.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace pddll::host::console {

// "id: N" and the event's lines as "data:" lines (a text with line breaks
// stays one event), ended by the blank line.
std::string eventFrame(uint64_t id, std::string_view eventJson);

class EventHub {
public:
    // Called when a subscriber's queue went from empty to not empty.
    using Wake = std::function<void()>;

    EventHub(size_t historySize, size_t maxPendingPerSubscriber);

    // Queues the kept events newer than `lastSeen` (all of them when there is
    // no `lastSeen` or it is not one this hub handed out), then every new one;
    // `wake` is not called for the kept ones: take() them.
    uint64_t subscribe(Wake wake, std::optional<uint64_t> lastSeen);
    void unsubscribe(uint64_t subscription);
    void publish(const std::string &deviceId, std::string eventJson);

    // The subscriber's next frame, nothing when none waits.
    std::optional<std::string> take(uint64_t subscription);
    size_t waiting(uint64_t subscription) const;

private:
    struct Event {
        uint64_t id;  // 0: not one of the hub's numbered events
        std::string device;
        std::string frame;
    };
    struct Subscriber {
        Wake wake;
        std::deque<Event> queue;
        std::map<std::string, size_t> waitingByDevice;
        std::map<std::string, uint64_t> droppedByDevice;
    };
    static void enqueue(Subscriber &subscriber, const Event &event, size_t limit);
    static std::string droppedFrame(const std::string &device, uint64_t count);

    const size_t historySize_;
    const size_t maxPending_;
    uint64_t lastId_ = 0;
    uint64_t lastSubscription_ = 0;
    std::deque<Event> history_;
    std::map<uint64_t, Subscriber> subscribers_;
};

}  // namespace pddll::host::console
