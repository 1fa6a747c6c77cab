#include "simulated_device/command_grammar.h"

#include <algorithm>
#include <limits>

namespace pddll::device {

const char *commandName(CommandKind kind) {
    switch (kind) {
    case CommandKind::init: return "init";
    case CommandKind::gotoPreset: return "goto";
    case CommandKind::storePreset: return "store";
    case CommandKind::aux: return "aux";
    case CommandKind::move: return "move";
    case CommandKind::event: return "event";
    }
    return "?";
}

namespace {

constexpr std::string_view kInit = "init1234";
constexpr std::string_view kEvent = "event";
constexpr std::string_view kMovePrefix = "m-";
constexpr size_t kPrefixLength = 5;         // "goto-", "sto--", "aux--"
constexpr size_t kShortNumberedLength = 8;  // prefix and a three-character number
constexpr size_t kMaxNumberChars = 11;      // "%3d" of the lowest 32-bit value

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// One "%3d" number read character by character: blanks, an optional minus
// sign, digits. It ends at the first non-digit after a digit.
class NumberReader {
public:
    enum class Step { taken, ended, invalid };

    Step take(char c) {
        if (state_ == State::digits && !isDigit(c)) return Step::ended;
        if (++length_ > kMaxNumberChars) return Step::invalid;
        if (isDigit(c)) {
            state_ = State::digits;
            magnitude_ = magnitude_ * 10 + (c - '0');
            const int64_t limit = negative_ ? -int64_t{std::numeric_limits<int32_t>::min()}
                                            : int64_t{std::numeric_limits<int32_t>::max()};
            return magnitude_ <= limit ? Step::taken : Step::invalid;
        }
        if (state_ == State::blanks && c == ' ') return Step::taken;
        if (state_ == State::blanks && c == '-') {
            state_ = State::sign;
            negative_ = true;
            return Step::taken;
        }
        return Step::invalid;
    }

    bool whole() const { return state_ == State::digits; }
    int32_t value() const { return static_cast<int32_t>(negative_ ? -magnitude_ : magnitude_); }

private:
    enum class State { blanks, sign, digits };
    State state_ = State::blanks;
    size_t length_ = 0;
    bool negative_ = false;
    int64_t magnitude_ = 0;
};

Match needMore() { return {}; }
Match invalid() { return {Verdict::invalid, 0, {}}; }

Match complete(std::string_view bytes, size_t length, CommandKind kind, std::array<int32_t, 3> values) {
    return {Verdict::complete, length, Command{kind, values, std::string(bytes.substr(0, length))}};
}

// Whether the front of `bytes` agrees with `text` as far as both go.
bool agrees(std::string_view bytes, std::string_view text) {
    const size_t n = std::min(bytes.size(), text.size());
    return bytes.substr(0, n) == text.substr(0, n);
}

Match matchText(std::string_view bytes, std::string_view text, CommandKind kind) {
    if (!agrees(bytes, text)) return invalid();
    if (bytes.size() < text.size()) return needMore();
    return complete(bytes, text.size(), kind, {});
}

// Nine bytes: the prefix and the number, then a zero byte when the number
// took three characters; a wider number fills the ninth byte with its fourth
// character. The zero byte may be missing, so a ninth byte that is neither
// ends the command at eight.
Match matchNumbered(std::string_view bytes, std::string_view prefix, CommandKind kind, bool quiet) {
    if (!agrees(bytes, prefix)) return invalid();
    NumberReader number;
    const size_t fieldEnd = std::min(bytes.size(), kShortNumberedLength);
    for (size_t i = kPrefixLength; i < fieldEnd; ++i) {
        if (number.take(bytes[i]) != NumberReader::Step::taken) return invalid();
    }
    if (bytes.size() == kShortNumberedLength && quiet && number.whole()) {
        return complete(bytes, kShortNumberedLength, kind, {number.value()});
    }
    if (bytes.size() <= kShortNumberedLength) return needMore();

    const char ninth = bytes[kShortNumberedLength];
    if (ninth == '\0') {
        if (!number.whole()) return invalid();
        return complete(bytes, kShortNumberedLength + 1, kind, {number.value()});
    }
    if (isDigit(ninth) && number.take(ninth) == NumberReader::Step::taken) {
        return complete(bytes, kShortNumberedLength + 1, kind, {number.value()});
    }
    if (!number.whole()) return invalid();
    return complete(bytes, kShortNumberedLength, kind, {number.value()});
}

// "m-" and three numbers separated by '.'; nothing marks the end, so the
// last number ends at the first byte that is not a digit, or when the line
// falls quiet.
Match matchMove(std::string_view bytes, bool quiet) {
    if (!agrees(bytes, kMovePrefix)) return invalid();
    if (bytes.size() <= kMovePrefix.size()) return needMore();
    std::array<int32_t, 3> values{};
    size_t pos = kMovePrefix.size();
    for (size_t field = 0; field < values.size(); ++field) {
        NumberReader number;
        NumberReader::Step step = NumberReader::Step::taken;
        for (; pos < bytes.size(); ++pos) {
            step = number.take(bytes[pos]);
            if (step != NumberReader::Step::taken) break;
        }
        if (step == NumberReader::Step::invalid) return invalid();
        values[field] = number.value();
        const bool last = field + 1 == values.size();
        if (pos >= bytes.size()) {
            if (last && quiet && number.whole()) return complete(bytes, pos, CommandKind::move, values);
            return needMore();
        }
        if (last) return complete(bytes, pos, CommandKind::move, values);
        if (bytes[pos] != '.') return invalid();
        ++pos;
    }
    return needMore();  // not reached: the last field returns
}

}  // namespace

Match matchCommand(std::string_view bytes, bool quiet) {
    if (bytes.empty()) return needMore();
    switch (bytes[0]) {
    case 'i': return matchText(bytes, kInit, CommandKind::init);
    case 'e': return matchText(bytes, kEvent, CommandKind::event);
    case 'g': return matchNumbered(bytes, "goto-", CommandKind::gotoPreset, quiet);
    case 's': return matchNumbered(bytes, "sto--", CommandKind::storePreset, quiet);
    case 'a': return matchNumbered(bytes, "aux--", CommandKind::aux, quiet);
    case 'm': return matchMove(bytes, quiet);
    default: return invalid();
    }
}

}  // namespace pddll::device
