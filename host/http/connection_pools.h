// The server's connections in two pools, each bounded on its own, and who
// goes when one is full. A connection starts pending; it becomes trusted when
// its handler says a request of it was whole and valid.
//  - pending full: the newcomer takes the place of the oldest pending
//    connection that has sent nothing, else of the oldest one still sending
//    its request (a socket that trickles bytes earns nothing by it), else of
//    the oldest one at all. A connection that began its request less than
//    kFirstBytesGrace ago has not yet had the time to send it: those go
//    after the ones that had, the oldest of them first whether it sent
//    anything or not, so that a rightful client's request, on its way while
//    a flood of sockets churns the pool, is not cut off; a request being
//    answered goes last.
//  - trusted full: the trusted connection quiet the longest (between
//    requests, nothing outstanding) goes; when every one is busy, none does
//    and the promotion is refused.
// Thread-safe: with connections on strands of their own, each calls in from
// its own. A member is asked its activity, and evicted, under the pools'
// lock, which a member leaving also takes: a member being asked is still
// whole. The lock is taken again by a member that an eviction closes at
// once, on the same thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>

namespace pddll::host::http {

inline constexpr std::chrono::milliseconds kFirstBytesGrace{250};

class PoolMember {
public:
    enum class Activity {
        quiet,      // nothing of a request received or waiting in the socket, nothing outstanding
        receiving,  // part of a request received
        busy,       // a whole request: being answered, or its answer being written
    };
    virtual ~PoolMember() = default;
    // Both asked from any thread, under the pools' lock.
    virtual Activity activity() const = 0;
    // Since when it waits for the request it is reading (or the next one).
    virtual std::chrono::steady_clock::time_point quietSince() const = 0;
    // Closes the connection, at once or on its own strand soon after, then
    // calls `closed` (when given) there: its descriptor is free. The pool has
    // taken it out already. Under the pools' lock: it must not wait for
    // another thread.
    virtual void evict(const std::function<void()> &closed) = 0;
};

class ConnectionPools {
public:
    // `trustedReplaced`, when given, is told each time a quiet trusted
    // connection is closed to make room (under the lock: it must not wait).
    ConnectionPools(size_t maxPending, size_t maxTrusted, std::function<void()> trustedReplaced = {});

    // A new connection, pending; makes room first.
    void admit(PoolMember &member);
    // From pending to trusted, making room first; false when there is none
    // (every trusted connection is busy).
    bool promote(PoolMember &member);
    // The connection is on its way out (a lingering close): it holds no
    // place any more, but stop() still ends it.
    void retire(PoolMember &member);
    // The connection closed or another object took it over; no-op when it is in no pool.
    void leave(PoolMember &member);
    // Closes a pending connection (for a descriptor, say): the one a
    // newcomer would replace, then calls `closed`. False when none is pending.
    bool evictPending(const std::function<void()> &closed = {});
    void evictAll();

    size_t pending() const;
    size_t trusted() const;

private:
    PoolMember *pendingToEvict() const;
    PoolMember *trustedToEvict() const;

    const size_t maxPending_, maxTrusted_;
    const std::function<void()> trustedReplaced_;
    mutable std::recursive_mutex mutex_;
    std::list<PoolMember *> pending_, trusted_;  // in the order they joined
    std::list<PoolMember *> retired_;
};

}  // namespace pddll::host::http
