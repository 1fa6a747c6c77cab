// The pull points' store: the core's link and driver events as messages for
// each subscription, bounded, and the thread that ends waiting pulls and
// frees expired subscriptions.
#include "onvif/event_subscriptions.h"

#include "onvif/services.h"

#include <algorithm>

namespace pddll::host::onvif {

namespace {

std::optional<std::string> linkStateShown(devices::LinkState link) {
    switch (link) {
        case devices::LinkState::connected: return "up";
        case devices::LinkState::down: return "down";
        case devices::LinkState::logOnly: break;  // no link to tell of
    }
    return std::nullopt;
}

std::optional<std::string> driverStateShown(devices::DriverState driver) {
    switch (driver) {
        case devices::DriverState::open: return "open";
        case devices::DriverState::failed: return "failed";
        case devices::DriverState::opening: break;
    }
    return std::nullopt;
}

// How long a store's thread sleeps at most: how late an expired subscription may be freed.
constexpr std::chrono::seconds kLongestSleep{1};

}  // namespace

EventSubscriptions::EventSubscriptions(devices::DeviceCore &core, EventBounds bounds) : core_(core), bounds_(bounds) {}

std::shared_ptr<EventSubscriptions> EventSubscriptions::start(devices::DeviceCore &core, EventBounds bounds) {
    auto store = std::make_shared<EventSubscriptions>(core, bounds);
    core.subscribe([weak = std::weak_ptr<EventSubscriptions>(store)](const devices::DeviceEvent &event) {
        if (auto alive = weak.lock()) alive->heard(event);
    });
    // Read after subscribing: a change that comes meanwhile is not lost, and
    // what it said is not overwritten by the older state.
    const std::vector<devices::DeviceState> devices = core.devices();
    {
        std::lock_guard<std::mutex> lock(store->mutex_);
        for (const devices::DeviceState &device : devices) {
            Known &known = store->known_[device.id];
            if (!known.link) known.link = linkStateShown(device.link);
            if (!known.driver) known.driver = driverStateShown(device.driver);
        }
    }
    store->thread_ = std::thread([raw = store.get()] { raw->run(); });
    return store;
}

EventSubscriptions::~EventSubscriptions() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    for (auto &[id, subscription] : subscriptions_) {
        if (subscription.waiting) subscription.waiting->done(Pulled{{}, subscription.terminatesUtc});
    }
}

void EventSubscriptions::heard(const devices::DeviceEvent &event) {
    using Kind = devices::DeviceEvent::Kind;
    switch (event.kind) {
        case Kind::link:
            if (event.state == devices::linkStateName(devices::LinkState::connected)) changed(event.device, topic::kLink, "up");
            if (event.state == devices::linkStateName(devices::LinkState::down)) changed(event.device, topic::kLink, "down");
            break;
        case Kind::fault: changed(event.device, topic::kDriver, "failed"); break;
        case Kind::reopened: changed(event.device, topic::kDriver, "open"); break;
        case Kind::call:
            // An opening that gave a handle; one that gave none is a fault event next.
            if (event.call.rfind("pddll_init(", 0) == 0 && event.result != 0) changed(event.device, topic::kDriver, "open");
            break;
        default: break;
    }
}

void EventSubscriptions::changed(const std::string &device, const char *which, std::optional<std::string> state) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        Known &known = known_[device];
        std::optional<std::string> &was = which == topic::kLink ? known.link : known.driver;
        if (was == state) return;
        was = state;
        const EventMessage message{which, profileTokenOf(device), *state, false, std::chrono::system_clock::now()};
        for (auto &[id, subscription] : subscriptions_) keep(subscription, message);
    }
    wake_.notify_all();
}

std::vector<EventMessage> EventSubscriptions::statesNow() const {
    std::vector<EventMessage> messages;
    const auto now = std::chrono::system_clock::now();
    for (const auto &[device, known] : known_) {
        if (known.link) messages.push_back({topic::kLink, profileTokenOf(device), *known.link, true, now});
        if (known.driver) messages.push_back({topic::kDriver, profileTokenOf(device), *known.driver, true, now});
    }
    return messages;
}

void EventSubscriptions::keep(Subscription &subscription, EventMessage message) {
    if (subscription.messages.size() >= bounds_.maxMessagesKept) subscription.messages.pop_front();
    subscription.messages.push_back(std::move(message));
}

void EventSubscriptions::setLifetime(Subscription &subscription, std::chrono::milliseconds lifetime) const {
    const std::chrono::milliseconds held = std::clamp<std::chrono::milliseconds>(lifetime, std::chrono::milliseconds(1000), bounds_.longestLifetime);
    subscription.terminates = Clock::now() + held;
    subscription.terminatesUtc = std::chrono::system_clock::now() + held;
}

std::optional<EventSubscriptions::Created> EventSubscriptions::create(std::chrono::milliseconds lifetime) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (subscriptions_.size() >= bounds_.maxSubscriptions) return std::nullopt;
    const uint64_t id = nextId_++;
    Subscription &subscription = subscriptions_[id];
    setLifetime(subscription, lifetime);
    for (EventMessage &message : statesNow()) keep(subscription, std::move(message));
    wake_.notify_all();  // its end may come before the thread's next wake
    return Created{id, subscription.terminatesUtc};
}

std::optional<std::chrono::system_clock::time_point> EventSubscriptions::renew(uint64_t id, std::chrono::milliseconds lifetime) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto found = subscriptions_.find(id);
    if (found == subscriptions_.end()) return std::nullopt;
    setLifetime(found->second, lifetime);
    return found->second.terminatesUtc;
}

bool EventSubscriptions::remove(uint64_t id) {
    std::optional<Waiting> waiting;
    std::chrono::system_clock::time_point terminated;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = subscriptions_.find(id);
        if (found == subscriptions_.end()) return false;
        waiting = std::move(found->second.waiting);
        terminated = std::chrono::system_clock::now();
        subscriptions_.erase(found);
    }
    if (waiting) waiting->done(Pulled{{}, terminated});
    return true;
}

bool EventSubscriptions::synchronize(uint64_t id) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = subscriptions_.find(id);
        if (found == subscriptions_.end()) return false;
        for (EventMessage &message : statesNow()) keep(found->second, std::move(message));
    }
    wake_.notify_all();
    return true;
}

Pulled EventSubscriptions::take(Subscription &subscription, size_t limit) {
    Pulled pulled;
    pulled.terminates = subscription.terminatesUtc;
    while (!subscription.messages.empty() && pulled.messages.size() < limit) {
        pulled.messages.push_back(std::move(subscription.messages.front()));
        subscription.messages.pop_front();
    }
    return pulled;
}

void EventSubscriptions::pull(uint64_t id, std::chrono::milliseconds timeout, size_t limit,
                              std::function<void(std::optional<Pulled>)> done) {
    std::optional<Pulled> now;
    std::function<void(std::optional<Pulled>)> answered = std::move(done);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto found = subscriptions_.find(id);
        if (found != subscriptions_.end() && !stopping_) {
            Subscription &subscription = found->second;
            if (!subscription.messages.empty() || timeout.count() <= 0) {
                now = take(subscription, limit);
            } else {
                // One pull waits per subscription: an older one is answered with nothing.
                std::function<void(std::optional<Pulled>)> older;
                if (subscription.waiting) older = std::move(subscription.waiting->done);
                subscription.waiting = Waiting{limit, Clock::now() + std::min<std::chrono::milliseconds>(timeout, bounds_.longestPull),
                                               std::move(answered)};
                answered = std::move(older);
                now = Pulled{{}, subscription.terminatesUtc};
            }
        }
    }
    wake_.notify_all();
    if (answered) answered(now);
}

void EventSubscriptions::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    while (!stopping_) {
        const Clock::time_point now = Clock::now();
        Clock::time_point next = now + kLongestSleep;
        std::vector<Answer> answers;
        for (auto at = subscriptions_.begin(); at != subscriptions_.end();) {
            Subscription &subscription = at->second;
            if (subscription.terminates <= now) {
                if (subscription.waiting) {
                    answers.push_back([done = std::move(subscription.waiting->done), until = subscription.terminatesUtc] {
                        done(Pulled{{}, until});
                    });
                }
                at = subscriptions_.erase(at);
                continue;
            }
            next = std::min(next, subscription.terminates);
            if (subscription.waiting) {
                if (!subscription.messages.empty() || subscription.waiting->until <= now) {
                    answers.push_back([done = std::move(subscription.waiting->done),
                                       pulled = take(subscription, subscription.waiting->limit)] { done(pulled); });
                    subscription.waiting.reset();
                } else {
                    next = std::min(next, subscription.waiting->until);
                }
            }
            ++at;
        }
        if (!answers.empty()) {
            lock.unlock();
            for (const Answer &answer : answers) answer();
            lock.lock();
            continue;  // what came meanwhile is looked at before any sleep
        }
        wake_.wait_until(lock, next);
    }
}

}  // namespace pddll::host::onvif
