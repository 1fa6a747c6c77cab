// The per-device command queue: first in, first out, a waiting move replaced by a newer one.
#include "devices/command_queue.h"

#include <utility>

#if defined(__linux__)
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#endif

namespace pddll::host::devices {

namespace {
bool isMove(const QueuedCommand &command) {
    const Operation *operation = command.operation();
    return operation != nullptr && operation->kind == Operation::move;
}

#if defined(__linux__)
static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t) && std::atomic<uint32_t>::is_always_lock_free,
              "the futex word is a plain 32-bit word");

// Sleeps while `word` still holds `seen` (returns at once when it does not).
void sleepWhile(std::atomic<uint32_t> &word, uint32_t seen) {
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void wakeSleepers(std::atomic<uint32_t> &word, int count) {
    word.fetch_add(1, std::memory_order_release);
    syscall(SYS_futex, reinterpret_cast<uint32_t *>(&word), FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
}
#endif
}  // namespace

CommandQueue::CommandQueue(size_t capacity) : capacity_(capacity) {}

void CommandQueue::wake(bool all) {
#if defined(__linux__)
    wakeSleepers(wakes_, all ? INT_MAX : 1);
#else
    if (all) {
        ready_.notify_all();
    } else {
        ready_.notify_one();
    }
#endif
}

PushOutcome CommandQueue::push(QueuedCommand command, std::optional<QueuedCommand> *replaced) {
    bool sleeper = true;
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return PushOutcome::stopped;
        if (isMove(command) && !commands_.empty() && isMove(commands_.back())) {
            QueuedCommand old = std::exchange(commands_.back(), std::move(command));
            if (replaced != nullptr) replaced->emplace(std::move(old));
            return PushOutcome::replacedMove;
        }
        if (commands_.size() >= capacity_) return PushOutcome::full;
        commands_.push_back(std::move(command));
#if defined(__linux__)
        sleeper = sleepers_ > 0;  // a busy worker is not woken: it takes this next
#endif
    }
    if (sleeper) wake(false);
    return PushOutcome::queued;
}

std::optional<QueuedCommand> CommandQueue::take() {
    std::unique_lock lock(mutex_);
#if defined(__linux__)
    while (!stopped_ && commands_.empty()) {
        // A push after the unlock finds this sleeper and bumps the word
        // first, so the sleep returns at once: no wake-up is lost.
        const uint32_t seen = wakes_.load(std::memory_order_relaxed);
        ++sleepers_;
        lock.unlock();
        sleepWhile(wakes_, seen);
        lock.lock();
        --sleepers_;
    }
#else
    ready_.wait(lock, [this] { return stopped_ || !commands_.empty(); });
#endif
    if (stopped_) return std::nullopt;
    QueuedCommand command = std::move(commands_.front());
    commands_.pop_front();
    return command;
}

std::deque<QueuedCommand> CommandQueue::stop() {
    std::deque<QueuedCommand> left;
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        left.swap(commands_);
    }
    wake(true);
    return left;
}

size_t CommandQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return commands_.size();
}

}  // namespace pddll::host::devices
