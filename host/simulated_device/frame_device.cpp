// The frame device's reading, answering and reporting; see frame_device.h.
#include "simulated_device/frame_device.h"

#include "text/bytes_text.h"

namespace pddll::device {

using pddll::host::hexPairs;
using pddll::host::isAsciiText;
using pddll::host::quotedText;

namespace {

// An ASCII protocol's bytes read as text beside their hex: ' "GO 5\r"' in a
// text line, ,"KEY_text":"GO 5\r" in JSON; nothing for other bytes.
std::string textBeside(std::string_view bytes) { return isAsciiText(bytes) ? " " + quotedText(bytes) : ""; }
std::string jsonTextBeside(const char *key, std::string_view bytes) {
    return isAsciiText(bytes) ? std::string(",\"") + key + "_text\":" + quotedText(bytes) : "";
}

}  // namespace

FrameDevice::FrameDevice(FrameRules rules, ReplyTable replies, ReportFormat format, std::ostream &report)
    : reader_(std::move(rules)), replies_(std::move(replies)), format_(format), report_(report) {}

std::vector<TimedReply> FrameDevice::onBytes(std::string_view bytes, Time now) {
    return handle(reader_.feed(bytes, now));
}

std::vector<TimedReply> FrameDevice::onIdle(Time now) { return handle(reader_.idle(now)); }

std::vector<TimedReply> FrameDevice::onEnd(Time) { return handle(reader_.finish()); }

void FrameDevice::reportConnection(bool opened, const std::string &peer) {
    report_ << connectionLine(format_, opened, peer) << '\n' << std::flush;
}

std::vector<TimedReply> FrameDevice::handle(const std::vector<Frame> &frames) {
    std::vector<TimedReply> replies;
    for (const Frame &frame : frames) {
        const ReplyRule *answer = nullptr;
        if (frame.cut == FrameCut::unframed) {
            unframedBytes_ += frame.bytes.size();
        } else {
            ++frames_;
            answer = replies_.match(frame.bytes);
        }
        // A person or a test reads each line as it happens.
        report_ << frameLine(format_, frame, answer, frames_, unframedBytes_) << '\n' << std::flush;
        if (answer && !answer->reply.empty()) replies.push_back({answer->reply, answer->delay});
    }
    return replies;
}

std::string frameLine(ReportFormat format, const Frame &frame, const ReplyRule *answer, size_t frames,
                      size_t unframedBytes) {
    const bool unframed = frame.cut == FrameCut::unframed;
    const std::string count = std::to_string(frame.bytes.size());
    if (format == ReportFormat::json) {
        const char *key = unframed ? "unframed" : "frame";
        std::string line = std::string("{\"") + key + "\":\"" + hexPairs(frame.bytes) + "\"" +
                           jsonTextBeside(key, frame.bytes) + ",\"length\":" + count + ",\"cut\":\"" +
                           frameCutName(frame.cut) + "\"";
        if (!unframed) {
            if (answer) {
                line += ",\"rule\":" + std::to_string(answer->line) + ",\"reply\":\"" + hexPairs(answer->reply) + "\"" +
                        jsonTextBeside("reply", answer->reply) + ",\"delay_ms\":" + std::to_string(answer->delay.count());
            } else {
                line += ",\"rule\":null,\"reply\":null,\"delay_ms\":null";
            }
        }
        return line + ",\"frames\":" + std::to_string(frames) + ",\"unframed_bytes\":" + std::to_string(unframedBytes) +
               "}";
    }
    std::string line = std::string(unframed ? "unframed " : "frame ") + count + (frame.bytes.size() == 1 ? " byte [" : " bytes [") +
                       hexPairs(frame.bytes) + "]" + textBeside(frame.bytes) +
                       (unframed ? " before any start byte" : std::string(" cut by ") + frameCutName(frame.cut));
    if (!unframed) {
        if (!answer) {
            line += " | no reply rule";
        } else if (answer->reply.empty()) {
            line += " | rule line " + std::to_string(answer->line) + " answers nothing";
        } else {
            line += " | rule line " + std::to_string(answer->line) + " reply [" + hexPairs(answer->reply) + "]" +
                    textBeside(answer->reply);
            if (answer->delay.count() != 0) line += " after " + std::to_string(answer->delay.count()) + " ms";
        }
    }
    return line + " | frames " + std::to_string(frames) + " unframed bytes " + std::to_string(unframedBytes);
}

}  // namespace pddll::device
