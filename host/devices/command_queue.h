// The commands waiting for one device, between the front ends (producers)
// and the device's worker thread (consumer).
//
// First in, first out, with one exception: a move still waiting is replaced
// by a newer move, so a held joystick does not pile up stale positions. Only
// a move at the back of the queue is replaced, so a move never overtakes, nor
// is overtaken by, the presets, aux functions and events around it; those
// are never dropped or reordered.
#pragma once

#include "devices/outcome.h"
#include "session/operation.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

namespace pddll::host::devices {

// The core's own request: release the instance and open it again. It
// waits in line with the operations, so none of them is cut short. A reopen
// the user asks for (after a driver failed or hung) starts the driver
// process afresh; a link that comes back only reopens the instance, so that
// the restarted device receives the opening text.
struct Reopen {
    bool freshDriverProcess = true;
};

// What waits for a device's worker: the command, its id and who waits for
// its outcome.
struct QueuedCommand {
    QueuedCommand(Operation operation) : what(std::move(operation)) {}
    QueuedCommand(Reopen reopen) : what(reopen) {}

    std::variant<Operation, Reopen> what;
    CommandId id = 0;
    std::function<void(const Outcome &)> done;

    const Operation *operation() const { return std::get_if<Operation>(&what); }
};

enum class PushOutcome {
    queued,        // appended at the back
    replacedMove,  // a move took the place of the waiting move at the back
    full,          // refused: `capacity` commands are waiting (a hung device)
    stopped,       // refused: the queue was stopped
};

class CommandQueue {
public:
    explicit CommandQueue(size_t capacity = 1024);

    // On replacedMove, `replaced` (when given) receives the move whose place it took.
    PushOutcome push(QueuedCommand command, std::optional<QueuedCommand> *replaced = nullptr);
    // Blocks until a command waits or the queue is stopped; nothing once stopped.
    std::optional<QueuedCommand> take();
    // Wakes every take() for good; returns what still waited, never to be taken.
    std::deque<QueuedCommand> stop();
    size_t waiting() const;

private:
    void wake(bool all);

    const size_t capacity_;
    mutable std::mutex mutex_;
#if defined(__linux__)
    // A take() with nothing to take sleeps on this word, bumped by each
    // push that finds a sleeper: a condition variable would have the
    // waker's wake-up followed by one more system call in the woken thread,
    // to hand back a mutex it marks as wanted by others whether it is or not.
    std::atomic<uint32_t> wakes_{0};
    size_t sleepers_ = 0;  // under mutex_
#else
    std::condition_variable ready_;
#endif
    std::deque<QueuedCommand> commands_;
    bool stopped_ = false;
};

}  // namespace pddll::host::devices
