// The backend's events, kept and queued for each event stream, fairly between devices.
#include "console/web/event_hub.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <utility>
#include <vector>

namespace pddll::host::console {

std::string eventFrame(uint64_t id, std::string_view eventJson) {
    std::string frame;
    frame.reserve(eventJson.size() + 40);  // one allocation for the id, the lines' prefixes and the ends
    frame += "id: ";
    frame += std::to_string(id);
    frame += "\n";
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

EventHub::EventHub(size_t historySize, size_t maxPendingPerSubscriber)
    : historySize_(historySize), maxPending_(std::max<size_t>(maxPendingPerSubscriber, 1)) {}

// No id: a browser that reconnects names the last event it really had.
std::string EventHub::droppedFrame(const std::string &device, uint64_t count) {
    const nlohmann::json notice{{"type", "dropped"}, {"device", device}, {"count", count}};
    return "data: " + notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

void EventHub::enqueue(Subscriber &subscriber, const Event &event, size_t limit) {
    subscriber.queue.push_back(event);
    ++subscriber.waitingByDevice[event.device];
    if (subscriber.queue.size() <= limit) return;
    // Over its share: the device with the most events waiting (the newcomer's own on a tie).
    auto most = subscriber.waitingByDevice.find(event.device);
    for (auto it = subscriber.waitingByDevice.begin(); it != subscriber.waitingByDevice.end(); ++it) {
        if (it->second > most->second) most = it;
    }
    const std::string device = most->first;
    const auto oldest = std::find_if(subscriber.queue.begin(), subscriber.queue.end(),
                                     [&](const Event &queued) { return queued.device == device; });
    subscriber.queue.erase(oldest);
    if (--most->second == 0) subscriber.waitingByDevice.erase(most);
    ++subscriber.droppedByDevice[device];
}

uint64_t EventHub::subscribe(Wake wake, std::optional<uint64_t> lastSeen) {
    const uint64_t subscription = ++lastSubscription_;
    Subscriber &subscriber = subscribers_[subscription];
    subscriber.wake = std::move(wake);
    const bool known = lastSeen && *lastSeen <= lastId_;
    for (const Event &kept : history_) {
        if (!known || kept.id > *lastSeen) enqueue(subscriber, kept, maxPending_);
    }
    return subscription;
}

void EventHub::unsubscribe(uint64_t subscription) { subscribers_.erase(subscription); }

void EventHub::publish(const std::string &deviceId, std::string eventJson) {
    const uint64_t id = ++lastId_;
    Event event{id, deviceId, eventFrame(id, eventJson)};
    // A woken subscriber may unsubscribe itself (a stream that closed).
    std::vector<uint64_t> woken;
    for (auto &[subscription, subscriber] : subscribers_) {
        const bool wasEmpty = subscriber.queue.empty();
        enqueue(subscriber, event, maxPending_);
        if (wasEmpty) woken.push_back(subscription);
    }
    for (const uint64_t subscription : woken) {
        const auto found = subscribers_.find(subscription);
        if (found != subscribers_.end() && found->second.wake) {
            const Wake wake = found->second.wake;
            wake();
        }
    }
    if (historySize_ == 0) return;
    if (history_.size() == historySize_) history_.pop_front();
    history_.push_back(std::move(event));
}

std::optional<std::string> EventHub::take(uint64_t subscription) {
    const auto found = subscribers_.find(subscription);
    if (found == subscribers_.end()) return std::nullopt;
    Subscriber &subscriber = found->second;
    // What a device lost is told before its next event, or once nothing else waits.
    auto dropped = subscriber.droppedByDevice.end();
    if (!subscriber.queue.empty()) {
        dropped = subscriber.droppedByDevice.find(subscriber.queue.front().device);
    } else {
        dropped = subscriber.droppedByDevice.begin();
    }
    if (dropped != subscriber.droppedByDevice.end()) {
        std::string notice = droppedFrame(dropped->first, dropped->second);
        subscriber.droppedByDevice.erase(dropped);
        return notice;
    }
    if (subscriber.queue.empty()) return std::nullopt;
    Event next = std::move(subscriber.queue.front());
    subscriber.queue.pop_front();
    const auto waiting = subscriber.waitingByDevice.find(next.device);
    if (waiting != subscriber.waitingByDevice.end() && --waiting->second == 0) subscriber.waitingByDevice.erase(waiting);
    return std::move(next.frame);
}

size_t EventHub::waiting(uint64_t subscription) const {
    const auto found = subscribers_.find(subscription);
    return found == subscribers_.end() ? 0 : found->second.queue.size() + found->second.droppedByDevice.size();
}

}  // namespace pddll::host::console
