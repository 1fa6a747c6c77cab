// The per-device command queue: first in, first out, a waiting move replaced by a newer one.
#include "devices/command_queue.h"

#include <utility>

namespace pddll::host::devices {

namespace {
bool isMove(const QueuedCommand &command) {
    const Operation *operation = command.operation();
    return operation != nullptr && operation->kind == Operation::move;
}
}  // namespace

CommandQueue::CommandQueue(size_t capacity) : capacity_(capacity) {}

PushOutcome CommandQueue::push(QueuedCommand command, std::optional<QueuedCommand> *replaced) {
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
    }
    ready_.notify_one();
    return PushOutcome::queued;
}

std::optional<QueuedCommand> CommandQueue::take() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [this] { return stopped_ || !commands_.empty(); });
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
    ready_.notify_all();
    return left;
}

size_t CommandQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return commands_.size();
}

}  // namespace pddll::host::devices
