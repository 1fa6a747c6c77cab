// The backend's events, kept and queued for each event stream, fairly between devices.
#include "console/web/event_hub.h"

#include "console/web/device_json.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

namespace pddll::host::console {

namespace {

void appendEventFrame(std::string &frame, uint64_t id, std::string_view eventJson) {
    frame += "id: ";
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, id);
    frame.append(digits, written.ptr);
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
}

}  // namespace

std::string eventFrame(uint64_t id, std::string_view eventJson) {
    std::string frame;
    frame.reserve(eventJson.size() + 40);  // one allocation for the id, the lines' prefixes and the ends
    appendEventFrame(frame, id, eventJson);
    return frame;
}

Frame Frame::copyOf(std::string_view text) {
    void *memory = ::operator new(sizeof(Owners) + text.size());
    auto *owners = new (memory) Owners{{1}};
    char *copy = reinterpret_cast<char *>(owners + 1);
    std::memcpy(copy, text.data(), text.size());
    return Frame(owners, std::string_view(copy, text.size()));
}

Frame::Frame(const Frame &other) noexcept : owners_(other.owners_), text_(other.text_) {
    if (owners_) owners_->count.fetch_add(1, std::memory_order_relaxed);
}

Frame::Frame(Frame &&other) noexcept
    : owners_(std::exchange(other.owners_, nullptr)), text_(std::exchange(other.text_, {})) {}

Frame &Frame::operator=(Frame other) noexcept {
    std::swap(owners_, other.owners_);
    std::swap(text_, other.text_);
    return *this;
}

Frame::~Frame() { release(); }

void Frame::release() noexcept {
    if (owners_ && owners_->count.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        owners_->~Owners();
        ::operator delete(owners_);
    }
    owners_ = nullptr;
    text_ = {};
}

EventHub::EventHub(size_t historySize, size_t maxPendingPerSubscriber)
    : historySize_(historySize), maxPending_(std::max<size_t>(maxPendingPerSubscriber, 1)) {}

// No id: a browser that reconnects names the last event it really had.
std::string EventHub::droppedFrame(const std::string &device, uint64_t count) {
    const nlohmann::json notice{{"type", "dropped"}, {"device", device}, {"count", count}};
    return "data: " + notice.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n\n";
}

const Frame &EventHub::frameOf(Kept &kept) {
    if (kept.frame) return kept.frame;
    ArrivingEvent &arrived = *kept.arrived;
    if (!arrived.hasJson) {
        arrived.json = eventJson(arrived.event, arrived.timeMs);
        arrived.hasJson = true;
    }
    scratch_.clear();
    appendEventFrame(scratch_, kept.id, arrived.json);
    kept.frame = Frame::copyOf(scratch_);
    return kept.frame;
}

bool EventHub::MoreWaiting::operator()(const WaitingEntry *a, const WaitingEntry *b) const {
    if (a->second.count != b->second.count) return a->second.count > b->second.count;
    return a->first < b->first;
}

EventHub::Queued &EventHub::queuedAt(Subscriber &subscriber, uint64_t place) {
    return *std::lower_bound(subscriber.queue.begin(), subscriber.queue.end(), place,
                             [](const Queued &queued, uint64_t wanted) { return queued.place < wanted; });
}

EventHub::WaitingEntry &EventHub::deviceOf(Subscriber &subscriber, const std::string &device) {
    const auto [entry, added] = subscriber.waitingByDevice.try_emplace(device);
    if (added) entry->second.idle = subscriber.byWaiting.extract(subscriber.byWaiting.insert(&*entry).first);
    return *entry;
}

// Its node moves between byWaiting and the device itself: none made or freed.
void EventHub::setWaiting(Subscriber &subscriber, WaitingEntry &device, size_t count) {
    Waiting &waiting = device.second;
    auto node = waiting.count > 0 ? subscriber.byWaiting.extract(waiting.rank) : std::move(waiting.idle);
    waiting.count = count;
    if (count > 0) {
        waiting.rank = subscriber.byWaiting.insert(std::move(node)).position;
    } else {
        waiting.idle = std::move(node);
    }
}

// A device's count stays at 0 while there are few (no node freed and made
// again for every event of a stream that keeps up); beyond the most a full
// queue can name, the idle ones go.
void EventHub::forgetIfIdle(Subscriber &subscriber, WaitingEntry &device, size_t limit) {
    if (device.second.count != 0 || subscriber.waitingByDevice.size() <= limit) return;
    subscriber.waitingByDevice.erase(subscriber.waitingByDevice.find(device.first));
}

// The lost ones leave the front; once they outnumber the rest, all go.
void EventHub::settle(Subscriber &subscriber) {
    while (!subscriber.queue.empty() && subscriber.queue.front().lost) {
        subscriber.queue.pop_front();
        --subscriber.lost;
    }
    if (subscriber.lost > 64 && subscriber.lost > subscriber.live) {
        subscriber.queue.erase(std::remove_if(subscriber.queue.begin(), subscriber.queue.end(),
                                              [](const Queued &queued) { return queued.lost; }),
                               subscriber.queue.end());
        subscriber.lost = 0;
    }
}

void EventHub::enqueue(Subscriber &subscriber, const std::string &deviceName, Frame frame, size_t limit) {
    WaitingEntry &device = deviceOf(subscriber, deviceName);
    const uint64_t place = subscriber.nextPlace++;
    if (device.second.count > 0) {
        queuedAt(subscriber, device.second.newest).nextOfDevice = place;
    } else {
        device.second.oldest = place;
    }
    device.second.newest = place;
    setWaiting(subscriber, device, device.second.count + 1);
    subscriber.queue.push_back(Queued{place, &device, 0, std::move(frame), false});
    if (++subscriber.live <= limit) return;
    // Over its share: the device with the most events waiting (the newcomer's own on a tie, else the first by name).
    WaitingEntry *most = *subscriber.byWaiting.begin();
    if (most->second.count <= device.second.count) most = &device;
    Queued &oldest = queuedAt(subscriber, most->second.oldest);
    most->second.oldest = oldest.nextOfDevice;
    oldest.lost = true;
    oldest.frame = Frame();
    --subscriber.live;
    ++subscriber.lost;
    setWaiting(subscriber, *most, most->second.count - 1);
    ++subscriber.droppedByDevice[most->first];
    forgetIfIdle(subscriber, *most, limit);
    settle(subscriber);
}

uint64_t EventHub::subscribe(Wake wake, std::optional<uint64_t> lastSeen) {
    const uint64_t subscription = ++lastSubscription_;
    Subscriber &subscriber = subscribers_[subscription];
    subscriberCount_.store(subscribers_.size(), std::memory_order_relaxed);
    subscriber.wake = std::move(wake);
    const bool known = lastSeen && *lastSeen <= lastId_;
    for (size_t i = 0; i < history_.size(); ++i) {
        Kept &kept = history_[(oldest_ + i) % history_.size()];
        if (!known || kept.id > *lastSeen) {
            enqueue(subscriber, kept.arrived->event.device, frameOf(kept), maxPending_);
        }
    }
    return subscription;
}

void EventHub::unsubscribe(uint64_t subscription) {
    subscribers_.erase(subscription);
    subscriberCount_.store(subscribers_.size(), std::memory_order_relaxed);
}

void EventHub::publish(const std::string &deviceId, std::string eventJson) {
    auto arriving = std::make_unique<ArrivingEvent>();
    arriving->event.device = deviceId;
    arriving->json = std::move(eventJson);
    arriving->hasJson = true;
    publish(arriving);
}

void EventHub::publish(std::unique_ptr<ArrivingEvent> &arriving) {
    const uint64_t id = ++lastId_;
    if (historySize_ == 0 && subscribers_.empty()) return;
    // The slot it takes: a new one, the oldest kept (that event going back
    // with `arriving`), or the one for events nobody keeps.
    Kept *slot = &unkept_;
    if (historySize_ != 0) {
        if (history_.size() < historySize_) {
            slot = &history_.emplace_back();
        } else {
            slot = &history_[oldest_];
            oldest_ = (oldest_ + 1) % history_.size();
        }
    }
    slot->arrived.swap(arriving);
    slot->id = id;
    slot->frame = Frame();
    if (subscribers_.empty()) return;
    const Frame &frame = frameOf(*slot);
    // A woken subscriber may unsubscribe itself (a stream that closed).
    std::vector<uint64_t> woken;
    for (auto &[subscription, subscriber] : subscribers_) {
        const bool wasEmpty = subscriber.queue.empty();
        enqueue(subscriber, slot->arrived->event.device, frame, maxPending_);
        if (wasEmpty) woken.push_back(subscription);
    }
    for (const uint64_t subscription : woken) {
        const auto found = subscribers_.find(subscription);
        if (found != subscribers_.end() && found->second.wake) {
            const Wake wake = found->second.wake;
            wake();
        }
    }
}

std::optional<Frame> EventHub::take(uint64_t subscription) {
    const auto found = subscribers_.find(subscription);
    if (found == subscribers_.end()) return std::nullopt;
    Subscriber &subscriber = found->second;
    // What a device lost is told before its next event, or once nothing else waits.
    auto dropped = subscriber.droppedByDevice.end();
    if (!subscriber.queue.empty()) {
        dropped = subscriber.droppedByDevice.find(subscriber.queue.front().device->first);
    } else {
        dropped = subscriber.droppedByDevice.begin();
    }
    if (dropped != subscriber.droppedByDevice.end()) {
        Frame notice = Frame::copyOf(droppedFrame(dropped->first, dropped->second));
        subscriber.droppedByDevice.erase(dropped);
        return notice;
    }
    if (subscriber.queue.empty()) return std::nullopt;
    Queued next = std::move(subscriber.queue.front());
    subscriber.queue.pop_front();
    --subscriber.live;
    WaitingEntry &device = *next.device;
    device.second.oldest = next.nextOfDevice;
    setWaiting(subscriber, device, device.second.count - 1);
    forgetIfIdle(subscriber, device, maxPending_);
    settle(subscriber);
    return std::move(next.frame);
}

size_t EventHub::waiting(uint64_t subscription) const {
    const auto found = subscribers_.find(subscription);
    return found == subscribers_.end() ? 0 : found->second.live + found->second.droppedByDevice.size();
}

}  // namespace pddll::host::console
