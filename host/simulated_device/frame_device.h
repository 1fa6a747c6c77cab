// A device for any protocol: it cuts its input into frames by the author's
// rules, reports each frame in a line, and answers from a reply table.
#pragma once

#include "simulated_device/frame_reader.h"
#include "simulated_device/reply_table.h"
#include "simulated_device/report_line.h"
#include "simulated_device/stream_device.h"

#include <ostream>

namespace pddll::device {

class FrameDevice : public StreamDevice {
public:
    FrameDevice(FrameRules rules, ReplyTable replies, ReportFormat format, std::ostream &report);

    std::vector<TimedReply> onBytes(std::string_view bytes, Time now) override;
    std::vector<TimedReply> onIdle(Time now) override;
    std::vector<TimedReply> onEnd(Time now) override;
    std::optional<Time> nextDeadline() const override { return reader_.deadline(); }
    void reportConnection(bool opened, const std::string &peer) override;

    size_t framesRead() const { return frames_; }

private:
    std::vector<TimedReply> handle(const std::vector<Frame> &frames);

    FrameReader reader_;
    ReplyTable replies_;
    ReportFormat format_;
    std::ostream &report_;
    size_t frames_ = 0;
    size_t unframedBytes_ = 0;
};

// One report line (without its break) for a frame and the rule that
// answered it, if one did.
std::string frameLine(ReportFormat format, const Frame &frame, const ReplyRule *answer, size_t frames,
                      size_t unframedBytes);

}  // namespace pddll::device
