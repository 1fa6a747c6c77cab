// The per-device command queue: first in, first out, a waiting move replaced by a newer one.
#include "console/backend/command_queue.h"

#include <utility>

namespace pddll::host::console {

namespace {
bool isMove(const QueuedCommand &command) {
    const auto *operation = std::get_if<Operation>(&command);
    return operation != nullptr && operation->kind == Operation::move;
}
}  // namespace

CommandQueue::CommandQueue(size_t capacity) : capacity_(capacity) {}

PushOutcome CommandQueue::push(QueuedCommand command, Operation *replaced) {
    {
        std::lock_guard lock(mutex_);
        if (stopped_) return PushOutcome::stopped;
        if (isMove(command) && !commands_.empty() && isMove(commands_.back())) {
            if (replaced != nullptr) *replaced = std::get<Operation>(commands_.back());
            commands_.back() = std::move(command);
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

void CommandQueue::stop() {
    {
        std::lock_guard lock(mutex_);
        stopped_ = true;
        commands_.clear();
    }
    ready_.notify_all();
}

size_t CommandQueue::waiting() const {
    std::lock_guard lock(mutex_);
    return commands_.size();
}

}  // namespace pddll::host::console
