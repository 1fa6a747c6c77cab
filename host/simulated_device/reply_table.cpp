// Reading a replies file strictly and matching frames against its patterns.
#include "simulated_device/reply_table.h"
#include "text/bytes_text.h"

#include <cctype>

namespace pddll::device {

namespace {

using pddll::host::hexDigitValue;

std::vector<std::string_view> words(std::string_view text) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < text.size()) {
        while (pos < text.size() && (text[pos] == ' ' || text[pos] == '\t')) ++pos;
        const size_t start = pos;
        while (pos < text.size() && text[pos] != ' ' && text[pos] != '\t') ++pos;
        if (pos > start) out.push_back(text.substr(start, pos - start));
    }
    return out;
}

PatternElement patternElement(std::string_view word, size_t line) {
    PatternElement element;
    if (word == "*") {
        element.anyRun = true;
        return element;
    }
    if (word.size() != 2) {
        throw ReplyFileError(line, "'" + std::string(word) +
                                       "' is not a pattern byte (two hex digits, '?' for any digit, or *)");
    }
    element.mask = 0;
    for (int i = 0; i < 2; ++i) {
        const int shift = i == 0 ? 4 : 0;
        if (word[i] == '?') continue;
        const int digit = hexDigitValue(word[i]);
        if (digit < 0) {
            throw ReplyFileError(line, "'" + std::string(word) +
                                           "' is not a pattern byte (two hex digits, '?' for any digit, or *)");
        }
        element.mask |= static_cast<uint8_t>(0xF << shift);
        element.value |= static_cast<uint8_t>(digit << shift);
    }
    return element;
}

char replyByte(std::string_view word, size_t line) {
    if (word.size() != 2 || hexDigitValue(word[0]) < 0 || hexDigitValue(word[1]) < 0) {
        throw ReplyFileError(line, "'" + std::string(word) + "' is not a reply byte (two hex digits)");
    }
    return static_cast<char>(hexDigitValue(word[0]) * 16 + hexDigitValue(word[1]));
}

std::chrono::milliseconds delayValue(std::string_view word, size_t line) {
    if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(word)) > static_cast<unsigned long>(ReplyTable::kMaxDelay.count())) {
        throw ReplyFileError(line, "delay '" + std::string(word) + "' is not a whole number of milliseconds from 0 to " +
                                       std::to_string(ReplyTable::kMaxDelay.count()));
    }
    return std::chrono::milliseconds(std::stoul(std::string(word)));
}

ReplyRule parseRule(std::string_view text, size_t line) {
    const size_t arrow = text.find("=>");
    if (arrow == std::string_view::npos) throw ReplyFileError(line, "no '=>' between the pattern and the reply");
    if (text.find("=>", arrow + 2) != std::string_view::npos) throw ReplyFileError(line, "more than one '=>'");
    ReplyRule rule;
    rule.line = line;
    const auto patternWords = words(text.substr(0, arrow));
    if (patternWords.empty()) throw ReplyFileError(line, "no pattern before '=>'");
    bool onlyRuns = true;
    for (std::string_view word : patternWords) {
        rule.elements.push_back(patternElement(word, line));
        onlyRuns = onlyRuns && rule.elements.back().anyRun;
        if (!rule.pattern.empty()) rule.pattern += ' ';
        rule.pattern += word;
    }
    if (onlyRuns) throw ReplyFileError(line, "a pattern needs at least one byte besides '*'");

    auto replyWords = words(text.substr(arrow + 2));
    if (replyWords.size() >= 2 && replyWords[replyWords.size() - 2] == "delay") {
        rule.delay = delayValue(replyWords.back(), line);
        replyWords.resize(replyWords.size() - 2);
    }
    if (replyWords.empty()) throw ReplyFileError(line, "no reply after '=>' (hex bytes, or '-' for none)");
    if (replyWords.size() == 1 && replyWords[0] == "-") return rule;
    for (std::string_view word : replyWords) {
        if (word == "delay") throw ReplyFileError(line, "'delay' takes one number of milliseconds, at the end of the line");
        rule.reply += replyByte(word, line);
    }
    return rule;
}

}  // namespace

ReplyTable ReplyTable::parse(std::string_view text) {
    ReplyTable table;
    size_t line = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        ++line;
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        std::string_view content = text.substr(pos, end - pos);
        pos = end + 1;
        if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
        for (char c : content) {
            if (c != '\t' && (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F)) {
                throw ReplyFileError(line, "a control byte or a byte outside ASCII");
            }
        }
        const size_t hash = content.find('#');
        if (hash != std::string_view::npos) content = content.substr(0, hash);
        if (words(content).empty()) continue;
        table.rules_.push_back(parseRule(content, line));
    }
    return table;
}

const ReplyRule *ReplyTable::match(std::string_view frame) const {
    for (const ReplyRule &rule : rules_) {
        if (patternMatches(rule.elements, frame)) return &rule;
    }
    return nullptr;
}

// The usual glob walk: on a mismatch, go back to the last '*' and let it take
// one more byte. Each '*' is revisited only from the last one, so the cost is
// bounded by pattern length times frame length.
bool patternMatches(const std::vector<PatternElement> &pattern, std::string_view bytes) {
    size_t p = 0, b = 0;
    std::optional<size_t> starAt;
    size_t starByte = 0;
    while (b < bytes.size()) {
        if (p < pattern.size() && pattern[p].anyRun) {
            starAt = p++;
            starByte = b;
        } else if (p < pattern.size() &&
                   (static_cast<uint8_t>(bytes[b]) & pattern[p].mask) == pattern[p].value) {
            ++p;
            ++b;
        } else if (starAt) {
            p = *starAt + 1;
            b = ++starByte;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p].anyRun) ++p;
    return p == pattern.size();
}

}  // namespace pddll::device
