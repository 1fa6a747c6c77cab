// The core's events on their way to every open event stream, as
// server-sent-event frames. Keeps the most recent ones, so a page that opens
// (or reconnects, naming the last id it saw) still gets what it missed.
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
    using Sink = std::function<void(const std::string &frame)>;

    explicit EventHub(size_t historySize);

    // Replays the kept events newer than `lastSeen` (all of them when there is
    // no `lastSeen` or it is not one this hub handed out), then every new one.
    uint64_t subscribe(Sink sink, std::optional<uint64_t> lastSeen);
    void unsubscribe(uint64_t subscription);
    void publish(std::string_view eventJson);

private:
    struct Kept {
        uint64_t id;
        std::string frame;
    };
    const size_t historySize_;
    uint64_t lastId_ = 0;
    uint64_t lastSubscription_ = 0;
    std::deque<Kept> history_;
    std::map<uint64_t, Sink> sinks_;
};

}  // namespace pddll::host::console
