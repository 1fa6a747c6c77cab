// A device's answers to frames, read from a replies file: each line a byte
// pattern with wildcards, the bytes to answer with and an optional delay.
// The first line whose pattern matches the whole frame answers it.
//
//   # comment; blank lines are skipped
//   8? 01 04 07 ?? FF  =>  90 41 FF              one byte: ??, one hex digit: ?
//   8? 09 04 47 FF     =>  90 50 00 00 00 00 FF  delay 20
//   8? *  FF           =>  90 60 02 FF           *: any run of bytes, none included
//   88 01 00 01 FF     =>  -                     matched, and no answer
//   "GO" ?? 0D         =>  "OK" 0D 0A             a quoted text is its own bytes
//
// A quoted text stands for its bytes, exactly, in a pattern or a reply, with
// the escapes \r \n \t \0 \\ \" and \xHH; '#' and '=>' inside it are text.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pddll::device {

// One element of a pattern: a byte whose bits under `mask` equal `value`
// ("8?" is mask F0, value 80; "??" is mask 00), or any run of bytes.
struct PatternElement {
    bool anyRun = false;
    uint8_t mask = 0xFF;
    uint8_t value = 0;
};

struct ReplyRule {
    size_t line = 0;  // in the replies file, from 1
    std::string pattern;  // as written, for the report
    std::vector<PatternElement> elements;
    std::string reply;  // the bytes; empty: none
    std::chrono::milliseconds delay{0};
};

// A line of a replies file that is not understood.
class ReplyFileError : public std::runtime_error {
public:
    ReplyFileError(size_t line, const std::string &message)
        : std::runtime_error("line " + std::to_string(line) + ": " + message), line_(line) {}
    size_t line() const { return line_; }

private:
    size_t line_;
};

class ReplyTable {
public:
    static constexpr std::chrono::milliseconds kMaxDelay{60000};

    // The whole text of a replies file. Throws ReplyFileError for the first
    // line it cannot read.
    static ReplyTable parse(std::string_view text);

    // The rule that answers `frame`, if any.
    const ReplyRule *match(std::string_view frame) const;

    const std::vector<ReplyRule> &rules() const { return rules_; }

private:
    std::vector<ReplyRule> rules_;
};

// Whether the pattern matches the whole of `bytes`.
bool patternMatches(const std::vector<PatternElement> &pattern, std::string_view bytes);

}  // namespace pddll::device
