// Who keeps a place among the server's connections, and who goes.
#include "http/connection_pools.h"

#include <algorithm>
#include <vector>

namespace pddll::host::http {

using Activity = PoolMember::Activity;

// Each bound is at least 1: with a trusted bound of 0, promote() would find the pool full even
// when empty and refuse every connection.
ConnectionPools::ConnectionPools(size_t maxPending, size_t maxTrusted, std::function<void()> trustedReplaced)
    : maxPending_(std::max<size_t>(maxPending, 1)),
      maxTrusted_(std::max<size_t>(maxTrusted, 1)),
      trustedReplaced_(std::move(trustedReplaced)) {}

PoolMember *ConnectionPools::pendingToEvict() const {
    // Silent, then sending, among those that had the time to send; then
    // those that had not (silent or not: the oldest of them); a request
    // being answered last.
    enum Rank { silent, sending, young, answering, none };
    // A member whose quietSince() is later than this instant is still within its grace: quiet for
    // 100 ms it ranks young, for 300 ms silent.
    const auto graceStart = std::chrono::steady_clock::now() - kFirstBytesGrace;
    PoolMember *chosen = nullptr;
    Rank best = none;
    for (PoolMember *member : pending_) {  // the oldest first: a later one of the same rank does not replace it
        const bool fresh = member->quietSince() > graceStart;
        Rank rank = answering;
        switch (member->activity()) {
        case Activity::quiet: rank = fresh ? young : silent; break;
        case Activity::receiving: rank = fresh ? young : sending; break;
        case Activity::busy: rank = answering; break;
        }
        // The enum's order is the order of going. With a member sending for 2 s, then one quiet
        // for 100 ms, then one quiet for 1 s, the first is chosen, the second does not beat it,
        // and the third replaces it.
        if (rank < best) {
            best = rank;
            chosen = member;
            if (rank == silent) break;
        }
    }
    return chosen;
}

PoolMember *ConnectionPools::trustedToEvict() const {
    PoolMember *chosen = nullptr;
    for (PoolMember *member : trusted_) {
        // A trusted connection partway through receiving a request is spared too, not just a busy
        // one.
        if (member->activity() != Activity::quiet) continue;
        // The list is in order of promotion, not of quietness, so every member has to be compared.
        if (chosen == nullptr || member->quietSince() < chosen->quietSince()) chosen = member;
    }
    return chosen;
}

void ConnectionPools::admit(PoolMember &member) {
    const std::lock_guard lock(mutex_);
    // The lock is held from here to the push, so no other thread can take the place just freed,
    // and the newcomer is not yet listed to be chosen itself.
    while (pending_.size() >= maxPending_ && evictPending()) {
    }
    pending_.push_back(&member);
}

bool ConnectionPools::promote(PoolMember &member) {
    const std::lock_guard lock(mutex_);
    while (trusted_.size() >= maxTrusted_) {
        PoolMember *idle = trustedToEvict();
        // The member has not been moved yet: refused, it keeps its pending place.
        if (idle == nullptr) return false;
        // Taken out before it closes, which may happen later on its own strand; otherwise the loop
        // could count and choose it again.
        leave(*idle);
        idle->evict({});
        if (trustedReplaced_) trustedReplaced_();
    }
    pending_.remove(&member);
    trusted_.push_back(&member);
    return true;
}

void ConnectionPools::retire(PoolMember &member) {
    const std::lock_guard lock(mutex_);
    leave(member);
    retired_.push_back(&member);
}

void ConnectionPools::leave(PoolMember &member) {
    const std::lock_guard lock(mutex_);
    pending_.remove(&member);
    trusted_.remove(&member);
    retired_.remove(&member);
}

bool ConnectionPools::evictPending(const std::function<void()> &closed) {
    const std::lock_guard lock(mutex_);
    PoolMember *chosen = pendingToEvict();
    if (chosen == nullptr) return false;
    leave(*chosen);  // should it not leave by itself, the pool still shrinks
    chosen->evict(closed);
    return true;
}

void ConnectionPools::evictAll() {
    const std::lock_guard lock(mutex_);
    // The lists are copied and emptied first, since a member that closes at once may call leave()
    // on this thread and would erase the entry being visited.
    std::vector<PoolMember *> all(pending_.begin(), pending_.end());
    all.insert(all.end(), trusted_.begin(), trusted_.end());
    all.insert(all.end(), retired_.begin(), retired_.end());
    pending_.clear();
    trusted_.clear();
    retired_.clear();
    for (PoolMember *member : all) member->evict({});
}

size_t ConnectionPools::pending() const {
    const std::lock_guard lock(mutex_);
    return pending_.size();
}

size_t ConnectionPools::trusted() const {
    const std::lock_guard lock(mutex_);
    return trusted_.size();
}

}  // namespace pddll::host::http
