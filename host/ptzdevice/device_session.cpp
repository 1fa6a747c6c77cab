/*
 * Turns received bytes into commands for the head, a report line per item and the reply to send
 * back. The bytes, an idle moment and the end of the stream all go through the stream reader, and
 * the items it yields reach handle in order. A command is applied before its line is written, so
 * the line is built from the head's new state.
 */
#include "device_session.h"

namespace pddll::device {

DeviceSession::DeviceSession(const SessionOptions &options, std::ostream &report)
    : options_(options), report_(report), reader_(options.idleGap), head_(options.moves) {}

std::string DeviceSession::receive(std::string_view bytes, Time now) { return handle(reader_.feed(bytes, now), now); }

std::string DeviceSession::idle(Time now) { return handle(reader_.idle(now), now); }

std::string DeviceSession::endOfStream(Time now) { return handle(reader_.finish(), now); }

void DeviceSession::reportConnection(bool opened, const std::string &peer) {
    writeLine(connectionLine(options_.format, opened, peer));
}

std::string DeviceSession::handle(const std::vector<StreamItem> &items, Time now) {
    std::string reply;
    for (const StreamItem &item : items) {
        bool ok = false;
        if (const auto *command = std::get_if<Command>(&item)) {
            const Outcome outcome = head_.apply(*command, now);
            ok = outcome.ok;
            writeLine(commandLine(options_.format, *command, outcome, head_));
        } else {
            const auto &unreadable = std::get<Unreadable>(item);
            head_.countUnreadable(unreadable.bytes.size());
            writeLine(unreadableLine(options_.format, unreadable, head_));
        }
        // An unreadable item leaves ok false, so it gets kReplyError just as a failed command
        // does.
        if (options_.reply) reply += ok ? kReplyOk : kReplyError;
    }
    return reply;
}

// A test or a person reads each line as it happens.
void DeviceSession::writeLine(const std::string &line) { report_ << line << '\n' << std::flush; }

}  // namespace pddll::device
