// The server's open connections, each of one kind, bounded per kind by the
// server, and closed all at once when the server stops. Keeping the kinds
// apart is what keeps the console available: sockets that never showed the
// token (pending) cannot take the places of requests that did (serving),
// nor of the pages' event streams (stream). Used from the server's strand only.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace pddll::host::console {

class ConnectionManager {
public:
    enum class Kind {
        pending,  // no request of it has passed the guard yet
        serving,  // has shown the token: answers requests
        stream,   // an event stream
    };
    using Id = uint64_t;

    // Registers a connection; `close` ends it (it may be called at any time
    // until release()); `silent` says whether it has sent nothing so far.
    Id open(Kind kind, std::function<void()> close, std::function<bool()> silent = {});
    // Another object now owns the connection (it turned into an event stream).
    void handOver(Id id, std::function<void()> close);
    void setKind(Id id, Kind kind);
    void release(Id id);
    // The connection is closing by itself: it no longer counts.
    void closing(Id id);

    // Open connections of that kind, not counting those already told to close.
    size_t count(Kind kind) const;
    // Closes the connection of that kind open the longest, preferring one
    // that has sent nothing (a request on its way is not cut off); false
    // when there is none.
    bool closeOldest(Kind kind);
    // Closes every connection; each releases itself as it goes.
    void closeAll();

private:
    struct Open {
        Kind kind;
        std::function<void()> close;
        std::function<bool()> silent;
        bool closing = false;
    };
    static size_t slot(Kind kind) { return static_cast<size_t>(kind); }
    void markClosing(Open &connection);

    Id lastId_ = 0;
    std::map<Id, Open> open_;  // in the order they opened
    std::array<size_t, 3> counts_{};
};

}  // namespace pddll::host::console
