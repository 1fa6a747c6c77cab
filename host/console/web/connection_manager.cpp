// Counting, bounding and closing the server's connections.
#include "console/web/connection_manager.h"

#include <vector>

namespace pddll::host::console {

ConnectionManager::Id ConnectionManager::open(Kind kind, std::function<void()> close, std::function<bool()> silent) {
    const Id id = ++lastId_;
    open_.emplace(id, Open{kind, std::move(close), std::move(silent)});
    ++counts_[slot(kind)];
    return id;
}

void ConnectionManager::handOver(Id id, std::function<void()> close) {
    const auto found = open_.find(id);
    if (found != open_.end()) found->second.close = std::move(close);
}

void ConnectionManager::setKind(Id id, Kind kind) {
    const auto found = open_.find(id);
    if (found == open_.end() || found->second.kind == kind) return;
    if (!found->second.closing) {
        --counts_[slot(found->second.kind)];
        ++counts_[slot(kind)];
    }
    found->second.kind = kind;
}

void ConnectionManager::release(Id id) {
    const auto found = open_.find(id);
    if (found == open_.end()) return;
    if (!found->second.closing) --counts_[slot(found->second.kind)];
    open_.erase(found);
}

void ConnectionManager::closing(Id id) {
    const auto found = open_.find(id);
    if (found != open_.end()) markClosing(found->second);
}

size_t ConnectionManager::count(Kind kind) const { return counts_[slot(kind)]; }

void ConnectionManager::markClosing(Open &connection) {
    if (connection.closing) return;
    connection.closing = true;
    --counts_[slot(connection.kind)];
}

bool ConnectionManager::closeOldest(Kind kind) {
    Open *chosen = nullptr;
    for (auto &[id, connection] : open_) {
        if (connection.kind != kind || connection.closing) continue;
        if (!connection.silent || connection.silent()) {
            chosen = &connection;
            break;
        }
        if (chosen == nullptr) chosen = &connection;  // the oldest, should none be silent
    }
    if (chosen == nullptr) return false;
    markClosing(*chosen);
    const auto close = chosen->close;  // it may release itself, and the entry with it
    close();
    return true;
}

void ConnectionManager::closeAll() {
    std::vector<std::function<void()>> closers;
    for (auto &[id, connection] : open_) {
        markClosing(connection);
        closers.push_back(connection.close);
    }
    for (auto &close : closers) close();
}

}  // namespace pddll::host::console
