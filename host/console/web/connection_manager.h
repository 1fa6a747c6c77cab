// The server's open connections, each of one kind, counted per kind, and
// closed all at once when the server stops. Used from the server's strand only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

namespace pddll::host::console {

class ConnectionManager {
public:
    enum class Kind {
        serving,   // answers requests, or streams events
        refusing,  // over the bound: answers 503 only
    };
    using Id = uint64_t;

    // Registers a connection; `close` ends it (it may be called at any time
    // until release()).
    Id open(Kind kind, std::function<void()> close);
    // Another object now owns the connection (it turned into an event stream).
    void handOver(Id id, std::function<void()> close);
    void release(Id id);

    size_t count(Kind kind) const;
    // Closes every connection; each releases itself as it goes.
    void closeAll();

private:
    struct Open {
        Kind kind;
        std::function<void()> close;
    };
    Id lastId_ = 0;
    std::map<Id, Open> open_;  // in the order they opened
};

}  // namespace pddll::host::console
