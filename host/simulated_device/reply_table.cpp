// Reading a replies file strictly and matching frames against its patterns.
#include "simulated_device/reply_table.h"
#include "text/bytes_text.h"

#include <cctype>

namespace pddll::device {

namespace {

using pddll::host::hexDigitValue;

// One word of a line: bytes in hex (or a pattern's wildcards), "=>", or a
// quoted text, which stands for its own bytes.
struct Token {
    std::string text;  // as written, or a quoted text's bytes
    bool quoted = false;
    bool arrow = false;
};

// The value of a quoted text's escape at `text[at]` (after the backslash);
// advances `at` past it.
char escapeValue(std::string_view text, size_t &at, size_t line) {
    const char c = text[at++];
    switch (c) {
        case 'r': return '\r';
        case 'n': return '\n';
        case 't': return '\t';
        case '0': return '\0';
        case '\\': return '\\';
        case '"': return '"';
        case 'x':
            if (at + 2 <= text.size() && hexDigitValue(text[at]) >= 0 && hexDigitValue(text[at + 1]) >= 0) {
                at += 2;
                return static_cast<char>(hexDigitValue(text[at - 2]) * 16 + hexDigitValue(text[at - 1]));
            }
            break;
        default: break;
    }
    throw ReplyFileError(line, std::string("'\\") + c +
                                   "' is no escape of a quoted text (\\r \\n \\t \\0 \\\\ \\\" or \\xHH)");
}

// The line's tokens, up to a '#' outside quotes.
std::vector<Token> tokens(std::string_view text, size_t line) {
    std::vector<Token> out;
    size_t pos = 0;
    while (pos < text.size()) {
        const char c = text[pos];
        if (c == ' ' || c == '\t') {
            ++pos;
        } else if (c == '#') {
            break;
        } else if (text.compare(pos, 2, "=>") == 0) {
            out.push_back({"=>", false, true});
            pos += 2;
        } else if (c == '"') {
            Token token;
            token.quoted = true;
            for (++pos;;) {
                if (pos >= text.size()) throw ReplyFileError(line, "a quoted text without its closing '\"'");
                if (text[pos] == '"') break;
                if (text[pos] == '\\' && pos + 1 < text.size()) {
                    ++pos;
                    token.text += escapeValue(text, pos, line);
                } else {
                    token.text += text[pos++];
                }
            }
            ++pos;
            if (token.text.empty()) throw ReplyFileError(line, "an empty quoted text (\"\") stands for no bytes");
            out.push_back(std::move(token));
        } else {
            const size_t start = pos;
            while (pos < text.size() && std::string_view(" \t#\"").find(text[pos]) == std::string_view::npos &&
                   text.compare(pos, 2, "=>") != 0) {
                ++pos;
            }
            out.push_back({std::string(text.substr(start, pos - start))});
        }
    }
    return out;
}

PatternElement patternElement(const std::string &word, size_t line) {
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

char replyByte(const std::string &word, size_t line) {
    if (word.size() != 2 || hexDigitValue(word[0]) < 0 || hexDigitValue(word[1]) < 0) {
        throw ReplyFileError(line, "'" + std::string(word) + "' is not a reply byte (two hex digits)");
    }
    return static_cast<char>(hexDigitValue(word[0]) * 16 + hexDigitValue(word[1]));
}

std::chrono::milliseconds delayValue(const std::string &word, size_t line) {
    if (word.empty() || word.size() > 5 || word.find_first_not_of("0123456789") != std::string_view::npos ||
        std::stoul(std::string(word)) > static_cast<unsigned long>(ReplyTable::kMaxDelay.count())) {
        throw ReplyFileError(line, "delay '" + std::string(word) + "' is not a whole number of milliseconds from 0 to " +
                                       std::to_string(ReplyTable::kMaxDelay.count()));
    }
    return std::chrono::milliseconds(std::stoul(std::string(word)));
}

ReplyRule parseRule(std::string_view text, size_t line) {
    const std::vector<Token> all = tokens(text, line);
    size_t arrow = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (!all[i].arrow) continue;
        if (arrow != all.size()) throw ReplyFileError(line, "more than one '=>'");
        arrow = i;
    }
    if (arrow == all.size()) throw ReplyFileError(line, "no '=>' between the pattern and the reply");
    ReplyRule rule;
    rule.line = line;
    if (arrow == 0) throw ReplyFileError(line, "no pattern before '=>'");
    bool onlyRuns = true;
    for (size_t i = 0; i < arrow; ++i) {
        const Token &token = all[i];
        if (!rule.pattern.empty()) rule.pattern += ' ';
        if (token.quoted) {
            // Each byte of the text, exactly.
            for (char c : token.text) rule.elements.push_back({false, 0xFF, static_cast<uint8_t>(c)});
            rule.pattern += pddll::host::quotedText(token.text);
            onlyRuns = false;
            continue;
        }
        rule.elements.push_back(patternElement(token.text, line));
        onlyRuns = onlyRuns && rule.elements.back().anyRun;
        rule.pattern += token.text;
    }
    if (onlyRuns) throw ReplyFileError(line, "a pattern needs at least one byte besides '*'");

    std::vector<Token> reply(all.begin() + static_cast<long>(arrow) + 1, all.end());
    if (reply.size() >= 2 && !reply[reply.size() - 2].quoted && reply[reply.size() - 2].text == "delay" &&
        !reply.back().quoted) {
        rule.delay = delayValue(reply.back().text, line);
        reply.resize(reply.size() - 2);
    }
    if (reply.empty()) throw ReplyFileError(line, "no reply after '=>' (hex bytes, \"text\", or '-' for none)");
    if (reply.size() == 1 && !reply[0].quoted && reply[0].text == "-") return rule;
    for (const Token &token : reply) {
        if (token.quoted) {
            rule.reply += token.text;
            continue;
        }
        if (token.text == "delay") {
            throw ReplyFileError(line, "'delay' takes one number of milliseconds, at the end of the line");
        }
        rule.reply += replyByte(token.text, line);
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
        if (tokens(content, line).empty()) continue;  // blank, or a comment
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
