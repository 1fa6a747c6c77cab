// One simulated device as its transports drive it: bytes in, report lines
// out, and the acknowledgements it answers with. The head's state lasts
// across connections; the reading of a command does not.
#pragma once

#include "simulated_device/device_stream.h"
#include "simulated_device/ptz_head.h"
#include "simulated_device/report_line.h"
#include "simulated_device/stream_device.h"

#include <optional>
#include <ostream>
#include <string>
#include <string_view>

namespace pddll::device {

// The acknowledgements of --reply.
inline constexpr std::string_view kReplyOk = "OK\r\n";    // a command was carried out
inline constexpr std::string_view kReplyError = "ERR\r\n"; // refused (unknown preset or aux), or bytes unreadable

struct DeviceOptions {
    ReportFormat format = ReportFormat::text;
    MoveMode moves = host::kDefaultMoveMode;
    bool reply = false;
    Clock::duration idleGap = StreamReader::kDefaultIdleGap;
};

class SimulatedDevice : public StreamDevice {
public:
    SimulatedDevice(const DeviceOptions &options, std::ostream &report);

    // Each returns the bytes to send back (empty unless replies are on).
    std::string receive(std::string_view bytes, Time now);
    std::string idle(Time now);
    std::string endOfStream(Time now);

    std::optional<Time> deadline() const { return reader_.deadline(); }
    void reportConnection(bool opened, const std::string &peer) override;

    // As a transport drives it: the acknowledgements go at once.
    std::vector<TimedReply> onBytes(std::string_view bytes, Time now) override { return atOnce(receive(bytes, now)); }
    std::vector<TimedReply> onIdle(Time now) override { return atOnce(idle(now)); }
    std::vector<TimedReply> onEnd(Time now) override { return atOnce(endOfStream(now)); }
    std::optional<Time> nextDeadline() const override { return deadline(); }
    const PtzHead &head() const { return head_; }

private:
    std::string handle(const std::vector<StreamItem> &items, Time now);
    void writeLine(const std::string &line);
    static std::vector<TimedReply> atOnce(std::string bytes) {
        if (bytes.empty()) return {};
        return {TimedReply{std::move(bytes)}};
    }

    DeviceOptions options_;
    std::ostream &report_;
    StreamReader reader_;
    PtzHead head_;
};

}  // namespace pddll::device
