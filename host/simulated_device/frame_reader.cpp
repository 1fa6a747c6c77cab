// Frame cutting by the rules of FrameRules; see frame_reader.h.
#include "simulated_device/frame_reader.h"
#include "text/bytes_text.h"

#include <stdexcept>

namespace pddll::device {

namespace {

using pddll::host::hexDigitValue;

unsigned char parseByte(std::string_view text) {
    if (text.size() != 2 || hexDigitValue(text[0]) < 0 || hexDigitValue(text[1]) < 0) {
        throw std::invalid_argument("'" + std::string(text) + "' is not a byte as two hex digits (e.g. FF)");
    }
    return static_cast<unsigned char>(hexDigitValue(text[0]) * 16 + hexDigitValue(text[1]));
}

}  // namespace

ByteSet ByteSet::parse(std::string_view text) {
    ByteSet set;
    if (text.empty()) throw std::invalid_argument("no byte given (e.g. FF, 80-8F or 80-8F,A0)");
    size_t pos = 0;
    while (pos <= text.size()) {
        const size_t comma = text.find(',', pos);
        const std::string_view item = text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        const size_t dash = item.find('-');
        if (dash == std::string_view::npos) {
            set.add(parseByte(item));
        } else {
            const unsigned char first = parseByte(item.substr(0, dash));
            const unsigned char last = parseByte(item.substr(dash + 1));
            if (last < first) throw std::invalid_argument("the range '" + std::string(item) + "' runs backwards");
            for (unsigned value = first; value <= last; ++value) set.add(static_cast<unsigned char>(value));
        }
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return set;
}

const char *frameCutName(FrameCut cut) {
    switch (cut) {
    case FrameCut::end: return "end";
    case FrameCut::length: return "length";
    case FrameCut::start: return "start";
    case FrameCut::gap: return "gap";
    case FrameCut::close: return "close";
    case FrameCut::limit: return "limit";
    case FrameCut::unframed: return "unframed";
    }
    return "?";
}

FrameReader::FrameReader(FrameRules rules) : rules_(std::move(rules)), inFrame_(!rules_.start) {
    if (rules_.length && *rules_.length == 0) throw std::invalid_argument("a frame length of 0 bytes");
    if (rules_.length && *rules_.length > kMaxFrameBytes) {
        throw std::invalid_argument("a frame length over " + std::to_string(kMaxFrameBytes) + " bytes");
    }
}

std::vector<Frame> FrameReader::feed(std::string_view bytes, Time now) {
    std::vector<Frame> out = idle(now);
    for (char byte : bytes) take(static_cast<unsigned char>(byte), out);
    if (!bytes.empty()) lastByte_ = now;
    return out;
}

std::vector<Frame> FrameReader::idle(Time now) {
    std::vector<Frame> out;
    if (!pending_.empty() && rules_.idleGap && now - lastByte_ >= *rules_.idleGap) emit(FrameCut::gap, out);
    return out;
}

std::vector<Frame> FrameReader::finish() {
    std::vector<Frame> out;
    if (!pending_.empty()) emit(FrameCut::close, out);
    inFrame_ = !rules_.start;
    return out;
}

std::optional<Time> FrameReader::deadline() const {
    if (pending_.empty() || !rules_.idleGap) return std::nullopt;
    return lastByte_ + *rules_.idleGap;
}

void FrameReader::take(unsigned char byte, std::vector<Frame> &out) {
    if (rules_.start && rules_.start->contains(byte)) {
        if (!pending_.empty()) emit(FrameCut::start, out);
        inFrame_ = true;
    }
    pending_ += static_cast<char>(byte);
    if (!inFrame_) {
        // Bytes outside a frame are reported in runs of at most a frame's size.
        if (pending_.size() == kMaxFrameBytes) emit(FrameCut::unframed, out);
        return;
    }
    if (rules_.end && rules_.end->contains(byte)) {
        emit(FrameCut::end, out);
    } else if (rules_.length && pending_.size() == *rules_.length) {
        emit(FrameCut::length, out);
    } else if (pending_.size() == kMaxFrameBytes) {
        emit(FrameCut::limit, out);
    }
}

void FrameReader::emit(FrameCut cut, std::vector<Frame> &out) {
    out.push_back({std::move(pending_), inFrame_ ? cut : FrameCut::unframed});
    pending_.clear();
    inFrame_ = !rules_.start;
}

}  // namespace pddll::device
