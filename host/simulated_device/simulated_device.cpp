// The simulated device of this driver family: its reader, head and report put together.
#include "simulated_device/simulated_device.h"

namespace pddll::device {

SimulatedDevice::SimulatedDevice(const DeviceOptions &options, std::ostream &report)
    : options_(options), report_(report), reader_(options.idleGap), head_(options.moves) {}

std::string SimulatedDevice::receive(std::string_view bytes, Time now) { return handle(reader_.feed(bytes, now), now); }

std::string SimulatedDevice::idle(Time now) { return handle(reader_.idle(now), now); }

std::string SimulatedDevice::endOfStream(Time now) { return handle(reader_.finish(), now); }

void SimulatedDevice::reportConnection(bool opened, const std::string &peer) {
    writeLine(connectionLine(options_.format, opened, peer));
}

std::string SimulatedDevice::handle(const std::vector<StreamItem> &items, Time now) {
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
        if (options_.reply) reply += ok ? kReplyOk : kReplyError;
    }
    return reply;
}

// A test or a person reads each line as it happens.
void SimulatedDevice::writeLine(const std::string &line) { report_ << line << '\n' << std::flush; }

}  // namespace pddll::device
