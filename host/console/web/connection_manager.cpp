// Counting and closing the server's connections.
#include "console/web/connection_manager.h"

#include <algorithm>
#include <vector>

namespace pddll::host::console {

ConnectionManager::Id ConnectionManager::open(Kind kind, std::function<void()> close) {
    const Id id = ++lastId_;
    open_.emplace(id, Open{kind, std::move(close)});
    return id;
}

void ConnectionManager::handOver(Id id, std::function<void()> close) {
    const auto found = open_.find(id);
    if (found != open_.end()) found->second.close = std::move(close);
}

void ConnectionManager::release(Id id) { open_.erase(id); }

size_t ConnectionManager::count(Kind kind) const {
    return static_cast<size_t>(
        std::count_if(open_.begin(), open_.end(), [kind](const auto &entry) { return entry.second.kind == kind; }));
}

void ConnectionManager::closeAll() {
    std::vector<std::function<void()>> closers;
    for (auto &[id, connection] : open_) closers.push_back(connection.close);
    for (auto &close : closers) close();
}

}  // namespace pddll::host::console
