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
//
// Nobody reads most events: the kept ones stay as the core gave them, and
// an event's JSON and frame are built once, the first time a subscriber
// needs them, then shared by every subscriber. With no stream open an event
// costs its copy into storage that is handed back and reused (no allocation
// once that storage has grown to the events' sizes).
// Not thread-safe, but for hasSubscribers(): the server uses it from its own strand only.
#pragma once

#include "devices/device_event.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::host::console {

// "id: N" and the event's lines as "data:" lines (a text with line breaks
// stays one event), ended by the blank line.
std::string eventFrame(uint64_t id, std::string_view eventJson);

// A frame's text, shared by whoever holds it (the kept events, each
// subscriber's queue, the stream writing it): one allocation, its count and
// text together, or none for a text that lives for the program's life.
class Frame {
public:
    Frame() = default;
    static Frame copyOf(std::string_view text);
    static Frame literal(std::string_view everlasting) { return Frame(nullptr, everlasting); }
    Frame(const Frame &other) noexcept;
    Frame(Frame &&other) noexcept;
    Frame &operator=(Frame other) noexcept;
    ~Frame();

    std::string_view text() const { return text_; }
    explicit operator bool() const { return text_.data() != nullptr; }

private:
    struct Owners {
        std::atomic<size_t> count;
    };
    Frame(Owners *owners, std::string_view text) : owners_(owners), text_(text) {}
    void release() noexcept;

    Owners *owners_ = nullptr;
    std::string_view text_;
};

// One event as it goes from a device's thread to the hub: the core's event
// as it came, or its JSON when that was built already. Its storage goes back
// and forth between the devices' threads and the hub, never freed per event.
struct ArrivingEvent {
    devices::DeviceEvent event;  // the whole event; only its `device` when hasJson
    std::string json;            // when hasJson
    bool hasJson = false;
    int64_t timeMs = 0;          // when the server had it (eventTimeNow), for the JSON built later
};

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
    // Any thread may ask; a device's thread builds the JSON itself when so.
    bool hasSubscribers() const { return subscriberCount_.load(std::memory_order_relaxed) != 0; }

    // Takes the event and leaves in `arriving` one the hub let go, as
    // storage to fill again (or nothing, while the kept ones are fewer than historySize).
    void publish(std::unique_ptr<ArrivingEvent> &arriving);
    void publish(const std::string &deviceId, std::string eventJson);

    // The subscriber's next frame, nothing when none waits.
    std::optional<Frame> take(uint64_t subscription);
    size_t waiting(uint64_t subscription) const;

private:
    struct Kept {
        uint64_t id = 0;
        std::unique_ptr<ArrivingEvent> arrived;
        Frame frame;  // built the first time a subscriber needs it
    };
    // A subscriber's events of one device: how many wait, and the first and
    // last of them (by their place in the queue), linked through the queue.
    struct Waiting;
    using WaitingEntry = std::pair<const std::string, Waiting>;
    struct MoreWaiting {  // the most waiting first, then by name
        bool operator()(const WaitingEntry *a, const WaitingEntry *b) const;
    };
    using ByWaiting = std::set<WaitingEntry *, MoreWaiting>;
    struct Waiting {
        size_t count = 0;
        uint64_t oldest = 0, newest = 0;  // places in the queue, while count > 0
        ByWaiting::iterator rank;         // in byWaiting, while count > 0
        ByWaiting::node_type idle;        // its node out of byWaiting, while count == 0
    };
    struct Queued {
        uint64_t place;             // rising in the queue
        WaitingEntry *device;       // not for a lost one: its device may be forgotten
        uint64_t nextOfDevice = 0;  // the device's next event's place, 0: none yet
        Frame frame;
        bool lost = false;          // dropped: a gap, gone once at the front or compacted
    };
    // What a full queue does costs O(log n) an event, not a walk of the queue
    // and of every device: a stream that is behind must not slow the server.
    struct Subscriber {
        Wake wake;
        std::deque<Queued> queue;  // its front is never lost
        uint64_t nextPlace = 1;
        size_t live = 0, lost = 0;
        std::map<std::string, Waiting> waitingByDevice;  // a device may stay at 0 (forgetIfIdle)
        ByWaiting byWaiting;                              // the devices with events waiting
        std::map<std::string, uint64_t> droppedByDevice;
    };
    const Frame &frameOf(Kept &kept);
    static void enqueue(Subscriber &subscriber, const std::string &device, Frame frame, size_t limit);
    static Queued &queuedAt(Subscriber &subscriber, uint64_t place);
    static WaitingEntry &deviceOf(Subscriber &subscriber, const std::string &device);
    static void setWaiting(Subscriber &subscriber, WaitingEntry &device, size_t count);
    static void forgetIfIdle(Subscriber &subscriber, WaitingEntry &device, size_t limit);
    static void settle(Subscriber &subscriber);
    static std::string droppedFrame(const std::string &device, uint64_t count);

    const size_t historySize_;
    const size_t maxPending_;
    uint64_t lastId_ = 0;
    uint64_t lastSubscription_ = 0;
    std::vector<Kept> history_;  // a ring: the oldest at oldest_ once it holds historySize_
    size_t oldest_ = 0;
    Kept unkept_;                // the event on its way when none is kept
    std::string scratch_;        // a frame as it is built, before its one allocation
    std::map<uint64_t, Subscriber> subscribers_;
    std::atomic<size_t> subscriberCount_{0};
};

}  // namespace pddll::host::console
