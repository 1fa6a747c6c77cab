#include "console/web/event_hub.h"

#include <utility>
#include <vector>

namespace pddll::host::console {

std::string eventFrame(uint64_t id, std::string_view eventJson) {
    std::string frame = "id: " + std::to_string(id) + "\n";
    // A stream reader ends a line at CR, LF or CRLF alike.
    size_t start = 0;
    while (true) {
        const size_t end = eventJson.find_first_of("\r\n", start);
        frame += "data: ";
        frame += eventJson.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        frame += "\n";
        if (end == std::string_view::npos) break;
        start = end + (eventJson.compare(end, 2, "\r\n") == 0 ? 2 : 1);
    }
    frame += "\n";
    return frame;
}

EventHub::EventHub(size_t historySize) : historySize_(historySize) {}

uint64_t EventHub::subscribe(Sink sink, std::optional<uint64_t> lastSeen) {
    const bool known = lastSeen && *lastSeen <= lastId_;
    for (const Kept &kept : history_) {
        if (!known || kept.id > *lastSeen) sink(kept.frame);
    }
    const uint64_t subscription = ++lastSubscription_;
    sinks_.emplace(subscription, std::move(sink));
    return subscription;
}

void EventHub::unsubscribe(uint64_t subscription) { sinks_.erase(subscription); }

void EventHub::publish(std::string_view eventJson) {
    const uint64_t id = ++lastId_;
    std::string frame = eventFrame(id, eventJson);
    // A sink may unsubscribe itself (a stream that fell too far behind).
    std::vector<Sink> sinks;
    for (const auto &[subscription, sink] : sinks_) sinks.push_back(sink);
    for (const Sink &sink : sinks) sink(frame);
    if (historySize_ == 0) return;
    if (history_.size() == historySize_) history_.pop_front();
    history_.push_back({id, std::move(frame)});
}

}  // namespace pddll::host::console
