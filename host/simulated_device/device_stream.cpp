#include "simulated_device/device_stream.h"

#include "simulated_device/command_grammar.h"

namespace pddll::device {

StreamReader::StreamReader(Clock::duration idleGap) : idleGap_(idleGap) {}

std::vector<StreamItem> StreamReader::feed(std::string_view bytes, Time now) {
    std::vector<StreamItem> out = idle(now);
    for (char byte : bytes) {
        pending_ += byte;
        settle(false, out);
    }
    if (!bytes.empty()) {
        lastByte_ = now;
        quietSettled_ = false;
    }
    return out;
}

std::vector<StreamItem> StreamReader::idle(Time now) {
    std::vector<StreamItem> out;
    if (quietSettled_ || now - lastByte_ < idleGap_) return out;
    settle(true, out);
    reportUnreadable(out);
    quietSettled_ = true;
    return out;
}

std::vector<StreamItem> StreamReader::finish() {
    std::vector<StreamItem> out;
    settle(true, out);
    for (char byte : pending_) addUnreadable(byte, out);
    pending_.clear();
    reportUnreadable(out);
    quietSettled_ = true;
    return out;
}

std::optional<Time> StreamReader::deadline() const {
    if (quietSettled_ || (pending_.empty() && unreadable_.empty())) return std::nullopt;
    return lastByte_ + idleGap_;
}

// Takes every command off the front of pending_ that is decided. A front no
// command starts with gives up its first byte as unreadable, and reading
// starts over at the next byte: the next command start resynchronises.
void StreamReader::settle(bool quiet, std::vector<StreamItem> &out) {
    while (!pending_.empty()) {
        Match match = matchCommand(pending_, quiet);
        if (match.verdict == Verdict::needMore) return;
        if (match.verdict == Verdict::complete) {
            reportUnreadable(out);
            out.emplace_back(std::move(match.command));
            pending_.erase(0, match.length);
            continue;
        }
        addUnreadable(pending_[0], out);
        pending_.erase(0, 1);
    }
}

void StreamReader::addUnreadable(char byte, std::vector<StreamItem> &out) {
    unreadable_ += byte;
    if (unreadable_.size() == kMaxUnreadableRun) reportUnreadable(out);
}

void StreamReader::reportUnreadable(std::vector<StreamItem> &out) {
    if (unreadable_.empty()) return;
    out.emplace_back(Unreadable{std::move(unreadable_)});
    unreadable_.clear();
}

}  // namespace pddll::device
