// The Events service's pull points: what each device's link and driver did,
// as messages kept for each subscription until a PullMessages takes them.
// Every subscription is bounded (messages kept, lifetime) and so is their
// number; an expired one is freed by the store's own thread, which also ends
// each PullMessages that waits for a message at its timeout.
#pragma once

#include "devices/device_core.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pddll::host::onvif {

// The topics, under ONVIF's tns1: namespace; each message names its device's
// profile as its source and the state as its data.
namespace topic {
inline constexpr const char *kLink = "tns1:PTZController/LinkState";      // "up", "down"
inline constexpr const char *kDriver = "tns1:PTZController/DriverState";  // "open", "failed"
}  // namespace topic

struct EventBounds {
    size_t maxSubscriptions = 16;
    size_t maxMessagesKept = 256;  // per subscription; the oldest go first
    std::chrono::seconds defaultLifetime{60};
    std::chrono::seconds longestLifetime{3600};
    std::chrono::seconds longestPull{60};  // a PullMessages's Timeout, at most
};

struct EventMessage {
    const char *topic = topic::kLink;
    std::string profile;  // "profile_1"
    std::string state;
    bool initialized = false;  // the state as it was when the client asked, not a change
    std::chrono::system_clock::time_point time;
};

struct Pulled {
    std::vector<EventMessage> messages;
    std::chrono::system_clock::time_point terminates;
};

class EventSubscriptions : public std::enable_shared_from_this<EventSubscriptions> {
public:
    using Clock = std::chrono::steady_clock;

    // Listens to the core's events (through a weak reference: the core keeps
    // its listeners for ever) and starts the store's thread.
    static std::shared_ptr<EventSubscriptions> start(devices::DeviceCore &core, EventBounds bounds = {});
    // Ends the thread; a PullMessages still waiting is answered with nothing.
    ~EventSubscriptions();

    const EventBounds &bounds() const { return bounds_; }

    // A new subscription, holding each device's state now, for `lifetime`
    // (held to the bounds); nothing when there are as many as may be.
    struct Created {
        uint64_t id = 0;
        std::chrono::system_clock::time_point terminates;
    };
    std::optional<Created> create(std::chrono::milliseconds lifetime);
    // The new termination time; nothing when there is no such subscription.
    std::optional<std::chrono::system_clock::time_point> renew(uint64_t id, std::chrono::milliseconds lifetime);
    bool remove(uint64_t id);
    // Queues each device's state now again, as at the start; false when there is no such subscription.
    bool synchronize(uint64_t id);
    // Up to `limit` messages kept for the subscription, at once when there
    // are any, or when one comes within `timeout` (held to the bounds), or
    // none when the timeout passes. `done` is called exactly once, from any
    // thread: nothing when there is no such subscription.
    void pull(uint64_t id, std::chrono::milliseconds timeout, size_t limit, std::function<void(std::optional<Pulled>)> done);

    EventSubscriptions(devices::DeviceCore &core, EventBounds bounds);

private:
    struct Waiting {
        size_t limit = 0;
        Clock::time_point until;
        std::function<void(std::optional<Pulled>)> done;
    };
    struct Subscription {
        std::deque<EventMessage> messages;
        Clock::time_point terminates;
        std::chrono::system_clock::time_point terminatesUtc;
        std::optional<Waiting> waiting;
    };
    struct Known {
        std::optional<std::string> link, driver;
    };
    using Answer = std::function<void()>;

    void heard(const devices::DeviceEvent &event);
    void changed(const std::string &device, const char *which, std::optional<std::string> state);
    std::vector<EventMessage> statesNow() const;  // under mutex_
    void keep(Subscription &subscription, EventMessage message);
    void setLifetime(Subscription &subscription, std::chrono::milliseconds lifetime) const;
    static Pulled take(Subscription &subscription, size_t limit);
    void run();

    devices::DeviceCore &core_;
    const EventBounds bounds_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    uint64_t nextId_ = 1;
    std::map<uint64_t, Subscription> subscriptions_;
    std::map<std::string, Known> known_;  // by device id: what the messages said last
    std::thread thread_;
};

}  // namespace pddll::host::onvif
