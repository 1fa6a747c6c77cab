// Reading and writing golden transcripts, and comparing what two calls did.
#include "ptzhost/transcript.h"

#include "descriptors/capabilities.h"
#include "ptzhost/commands.h"
#include "text/bytes_text.h"

#include "pddll.h"

#include <algorithm>
#include <cctype>
#include <sstream>

namespace ptzhost {

namespace {

using pddll::host::CallbackKind;

constexpr size_t kShortestQuotedRun = 3;

bool printableByte(unsigned char c) { return c >= 0x20 && c < 0x7F; }

std::string hexPair(unsigned char c) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    return {kDigits[c >> 4], kDigits[c & 0xF]};
}

struct Token {
    std::string text;
    bool quoted = false;
};

// The words of an expectation line: bare words end at a blank or '#', and
// "..." holds a text with escapes.
std::vector<Token> tokenize(const std::string &line, const std::string &where) {
    std::vector<Token> tokens;
    for (size_t i = 0; i < line.size();) {
        const char c = line[i];
        if (c == ' ' || c == '\t' || c == '\r') {
            ++i;
            continue;
        }
        if (c == '#') break;
        Token token;
        if (c != '"') {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r' && line[i] != '#') {
                token.text += line[i++];
            }
            tokens.push_back(std::move(token));
            continue;
        }
        token.quoted = true;
        for (++i;; ++i) {
            if (i >= line.size()) throw TranscriptError(where + ": a quoted text is not closed (a \" is missing)");
            if (line[i] == '"') break;
            if (line[i] != '\\') {
                token.text += line[i];
                continue;
            }
            if (++i >= line.size()) throw TranscriptError(where + ": a quoted text ends in a lone \\");
            switch (line[i]) {
                case '\\': token.text += '\\'; break;
                case '"': token.text += '"'; break;
                case '0': token.text += '\0'; break;
                case 't': token.text += '\t'; break;
                case 'n': token.text += '\n'; break;
                case 'r': token.text += '\r'; break;
                case 'x': {
                    const int high = i + 1 < line.size() ? pddll::host::hexDigitValue(line[i + 1]) : -1;
                    const int low = i + 2 < line.size() ? pddll::host::hexDigitValue(line[i + 2]) : -1;
                    if (high < 0 || low < 0) throw TranscriptError(where + ": \\x takes two hex digits (\\x0D)");
                    token.text += static_cast<char>(high * 16 + low);
                    i += 2;
                    break;
                }
                default:
                    throw TranscriptError(where + ": unknown escape \\" + std::string(1, line[i]) +
                                          " (a quoted text takes \\\\ \\\" \\0 \\t \\n \\r \\xNN)");
            }
        }
        ++i;
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// The bytes of a send line: hex pairs ("81 01", "8101") and quoted texts.
std::string bytesOf(const std::vector<Token> &tokens, const std::string &where) {
    std::string bytes;
    for (size_t t = 1; t < tokens.size(); ++t) {
        const Token &token = tokens[t];
        if (token.quoted) {
            bytes += token.text;
            continue;
        }
        const bool hex = token.text.size() % 2 == 0 &&
                         std::all_of(token.text.begin(), token.text.end(),
                                     [](char c) { return pddll::host::hexDigitValue(c) >= 0; });
        if (!hex) {
            throw TranscriptError(where + ": '" + pddll::host::escaped(token.text) +
                                  "' is neither hex pairs nor a quoted text (send 81 01 FF, send \"goto\" 00)");
        }
        for (size_t i = 0; i < token.text.size(); i += 2) {
            bytes += static_cast<char>(pddll::host::hexDigitValue(token.text[i]) * 16 +
                                       pddll::host::hexDigitValue(token.text[i + 1]));
        }
    }
    return bytes;
}

std::optional<int64_t> wholeNumber(const std::string &text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    size_t used = 0;
    try {
        const long long value = std::stoll(text, &used, 10);
        if (used != text.size()) return std::nullopt;
        return value;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The first word of a line, to tell an expectation from a step.
std::string firstWord(const std::string &line) {
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string::npos || line[start] == '#') return "";
    const size_t end = line.find_first_of(" \t\r#", start);
    return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// A step's argument as the step grammar reads it back.
std::string stepWord(const std::string &text) {
    if (text.find_first_of("\r\n") != std::string::npos) {
        throw UsageError("the step value '" + pddll::host::escaped(text) + "' holds a line break, which no transcript line can");
    }
    if (!text.empty() && text.find_first_of(" \t\"#\\") == std::string::npos) return text;
    std::string word = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') word += '\\';
        word += c;
    }
    return word + "\"";
}

std::string callbackText(const CallbackRecord &callback) {
    if (callback.kind == CallbackKind::sendData) return "send " + bytesNotation(callback.bytes);
    return "setParameter " + quotedNotation(callback.name) + " " + quotedNotation(callback.value);
}

std::string plural(size_t count, const char *one) { return std::to_string(count) + " " + one + (count == 1 ? "" : "s"); }

// Hex rows of both sides around their first difference, a caret under it.
std::string bytesSideBySide(const std::string &a, const std::string &b, const std::string &aLabel,
                            const std::string &bLabel) {
    size_t at = 0;
    while (at < a.size() && at < b.size() && a[at] == b[at]) ++at;
    constexpr size_t kAround = 16;
    const size_t from = at > kAround ? at - kAround : 0;
    const size_t width = std::max(aLabel.size(), bLabel.size()) + 2;
    auto row = [&](const std::string &label, const std::string &bytes) {
        std::string line = "    " + label + std::string(width - label.size(), ' ') + (from > 0 ? "\u2026 " : "");
        const size_t to = std::min(bytes.size(), at + kAround);
        line += bytes.empty() ? "(no bytes)" : pddll::host::hexPairs(std::string_view(bytes).substr(from, to - from));
        if (to < bytes.size()) line += " \u2026";
        return line + "\n";
    };
    std::ostringstream out;
    out << "    first difference at byte " << at + 1 << " (" << aLabel << " " << plural(a.size(), "byte") << ", "
        << bLabel << " " << b.size() << ")\n"
        << row(aLabel, a) << row(bLabel, b);
    out << "    " << std::string(width + (from > 0 ? 2 : 0) + (at - from) * 3, ' ') << "^^\n";
    const std::string aText = bytesNotation(a), bText = bytesNotation(b);
    constexpr size_t kLongestNotation = 96;  // longer ones show in the hex rows only
    if ((aText.find('"') != std::string::npos || bText.find('"') != std::string::npos) &&
        a.size() <= kLongestNotation && b.size() <= kLongestNotation) {
        out << "    " << aLabel << std::string(width - aLabel.size(), ' ') << aText << "\n    " << bLabel
            << std::string(width - bLabel.size(), ' ') << bText << "\n";
    }
    return out.str();
}

}  // namespace

std::string contractBreak(const pddll::host::CallbackEvent &event) {
    if (!event.onCallingThread) return "came on another thread than the call's";
    if (event.kind == CallbackKind::sendData) {
        if (event.count < 0 || event.count > pddll::host::kMaxCallbackBytes) return "sendData with the count " + std::to_string(event.count);
        if (event.bytesAddress == 0) return "sendData with a null address";
        if (!event.bytesReadable) return "sendData with bytes that cannot be read";
        return "";
    }
    if (!event.nameIsHosts) return "setParameter with a name that is not the host's own text";
    if (event.value.address == 0 || !event.value.terminated) return "setParameter with a null or unterminated value";
    return "";
}

CallOutcome outcomeOf(const pddll::host::CallResult &result, bool withResult) {
    CallOutcome outcome;
    if (withResult) outcome.result = result.value;
    for (const auto &event : result.callbacks) {
        CallbackRecord callback;
        callback.kind = event.kind;
        callback.bytes = event.bytes;
        callback.name = event.name.text;
        callback.value = event.value.text;
        outcome.callbacks.push_back(std::move(callback));
    }
    return outcome;
}

std::vector<TranscriptEntry> readTranscript(std::istream &in, const std::string &name) {
    std::vector<TranscriptEntry> entries;
    bool closed = false, resulted = false;
    std::string line;
    int number = 0;
    auto finishEntry = [&](int nextLine) {
        if (!entries.empty() && entries.back().kind == TranscriptEntry::stepping && !resulted) {
            throw TranscriptError(name + " line " + std::to_string(entries.back().line) + ": the step '" +
                                  entries.back().step.written + "' has no result line (result 0)" +
                                  (nextLine == 0 ? "" : " before line " + std::to_string(nextLine)));
        }
        resulted = false;
    };
    while (std::getline(in, line)) {
        ++number;
        const std::string where = name + " line " + std::to_string(number);
        const std::string word = firstWord(line);
        if (word.empty()) continue;
        if (closed) throw TranscriptError(where + ": '" + word + "' after close (close ends the transcript)");
        if (word == "result" || word == "send" || word == "setParameter") {
            if (entries.empty()) throw TranscriptError(where + ": '" + word + "' before open (a transcript starts with open)");
            TranscriptEntry &entry = entries.back();
            const auto tokens = tokenize(line, where);
            if (word == "result") {
                if (entry.kind != TranscriptEntry::stepping) {
                    throw TranscriptError(where + ": open and close have no result; a step has");
                }
                if (resulted) throw TranscriptError(where + ": a second result for the step on line " + std::to_string(entry.line));
                const auto value = tokens.size() == 2 && !tokens[1].quoted ? wholeNumber(tokens[1].text) : std::nullopt;
                if (!value) throw TranscriptError(where + ": result takes one whole number (result 0, result -2)");
                entry.expected.result = *value;
                resulted = true;
                continue;
            }
            CallbackRecord callback;
            if (word == "send") {
                if (tokens.size() < 2) throw TranscriptError(where + ": send takes its bytes (send 81 01 FF, send \"\" for none)");
                callback.bytes = bytesOf(tokens, where);
            } else {
                if (tokens.size() != 3) throw TranscriptError(where + ": setParameter takes a name and a value (setParameter address \"5\")");
                callback.kind = CallbackKind::setParameter;
                callback.name = tokens[1].text;
                callback.value = tokens[2].text;
            }
            entry.expected.callbacks.push_back(std::move(callback));
            continue;
        }
        finishEntry(number);
        TranscriptEntry entry;
        entry.line = number;
        if (word == "open" || word == "close") {
            const auto tokens = tokenize(line, where);
            entry.kind = word == "open" ? TranscriptEntry::opening : TranscriptEntry::closing;
            if (entry.kind == TranscriptEntry::opening) {
                if (!entries.empty()) throw TranscriptError(where + ": a second open (one transcript, one instance)");
                const bool plain = tokens.size() == 1;
                const auto value = tokens.size() == 3 && tokens[1].text == "initValue" ? wholeNumber(tokens[2].text) : std::nullopt;
                if (!plain && !value) throw TranscriptError(where + ": open takes nothing or initValue N (open initValue 0)");
                entry.initValue = value.value_or(0);
            } else {
                if (tokens.size() != 1) throw TranscriptError(where + ": close takes nothing");
                closed = true;
            }
        } else {
            if (entries.empty()) throw TranscriptError(where + ": '" + word + "' before open (a transcript starts with open)");
            try {
                entry.step = *parseStepLine(line, where);
            } catch (const StepError &error) {
                throw TranscriptError(std::string(error.what()) +
                                      " (a line is a step, open, close, result, send or setParameter)");
            }
        }
        if (entries.empty() && entry.kind != TranscriptEntry::opening) {
            throw TranscriptError(where + ": a transcript starts with open");
        }
        entries.push_back(std::move(entry));
    }
    if (entries.empty()) throw TranscriptError(name + ": no open, steps and close in it (is it a transcript?)");
    finishEntry(0);
    if (!closed) throw TranscriptError(name + " line " + std::to_string(number) + ": the transcript ends without close");
    return entries;
}

std::string quotedNotation(std::string_view text) {
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\0': out += "\\0"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            default:
                if (printableByte(c)) {
                    out += static_cast<char>(c);
                } else {
                    out += "\\x" + hexPair(c);
                }
        }
    }
    return out + "\"";
}

std::string bytesNotation(std::string_view bytes) {
    if (bytes.empty()) return "\"\"";
    // A message of text, line ends and tabs included, is one quoted text.
    const auto textual = [](char c) { return printableByte(static_cast<unsigned char>(c)) || c == '\r' || c == '\n' || c == '\t'; };
    if (std::all_of(bytes.begin(), bytes.end(), textual)) return quotedNotation(bytes);
    std::string out;
    for (size_t i = 0; i < bytes.size();) {
        size_t run = i;
        while (run < bytes.size() && printableByte(static_cast<unsigned char>(bytes[run]))) ++run;
        if (!out.empty()) out += ' ';
        if (run - i >= kShortestQuotedRun) {
            out += quotedNotation(bytes.substr(i, run - i));
            i = run;
        } else {
            out += hexPair(static_cast<unsigned char>(bytes[i]));
            ++i;
        }
    }
    return out;
}

std::string entryLine(const TranscriptEntry &entry) {
    if (entry.kind == TranscriptEntry::opening) return "open initValue " + std::to_string(entry.initValue);
    if (entry.kind == TranscriptEntry::closing) return "close";
    using pddll::host::Operation;
    const Operation &operation = entry.step.operation;
    const int32_t *n = operation.numbers;
    switch (operation.kind) {
        case Operation::gotoPreset: return "goto " + std::to_string(n[0]);
        case Operation::storePreset: return "store " + std::to_string(n[0]);
        case Operation::aux: return "aux " + std::to_string(n[0]);
        case Operation::move: return "move " + std::to_string(n[0]) + " " + std::to_string(n[1]) + " " + std::to_string(n[2]);
        case Operation::event: return "event " + stepWord(operation.name) + " " + stepWord(operation.value);
        case Operation::exec: return "exec " + std::to_string(n[0]) + " " + std::to_string(n[1]);
    }
    return "";
}

std::string resultText(int64_t result) {
    switch (result) {
        case pddll_ok: return "0 (pddll_ok)";
        case pddll_errBadCommand: return "-1 (pddll_errBadCommand)";
        case pddll_errRefused: return "-2 (pddll_errRefused)";
        default: return std::to_string(result);
    }
}

void writeEntry(std::ostream &out, const TranscriptEntry &entry, const CallOutcome &outcome, const std::string &call) {
    out << entryLine(entry) << "    # " << pddll::host::escaped(call) << '\n';
    if (outcome.result) {
        const std::string named = resultText(*outcome.result);
        const size_t blank = named.find(' ');
        out << "  result " << *outcome.result;
        if (blank != std::string::npos) out << "    # " << named.substr(blank + 2, named.size() - blank - 3);
        out << '\n';
    }
    for (const auto &callback : outcome.callbacks) out << "  " << callbackText(callback) << '\n';
    if (outcome.callbacks.empty()) out << "  # no callback\n";
}

std::string outcomeDifference(const CallOutcome &expected, const CallOutcome &actual, const std::string &expectedLabel,
                              const std::string &actualLabel) {
    std::ostringstream out;
    if (expected.result && actual.result && *expected.result != *actual.result) {
        out << "  result: " << expectedLabel << " " << resultText(*expected.result) << ", " << actualLabel << " "
            << resultText(*actual.result) << '\n';
    }
    const size_t count = std::max(expected.callbacks.size(), actual.callbacks.size());
    for (size_t i = 0; i < count; ++i) {
        const std::string which = "callback " + std::to_string(i + 1);
        if (i >= expected.callbacks.size() || i >= actual.callbacks.size()) {
            auto side = [&](const std::vector<CallbackRecord> &callbacks) {
                return i < callbacks.size() ? callbackText(callbacks[i])
                                            : "none (" + plural(callbacks.size(), "callback") + " in all)";
            };
            out << "  " << which << ": " << expectedLabel << " " << side(expected.callbacks) << ", " << actualLabel
                << " " << side(actual.callbacks) << '\n';
            break;
        }
        const CallbackRecord &a = expected.callbacks[i], &b = actual.callbacks[i];
        if (a.kind != b.kind) {
            out << "  " << which << ": " << expectedLabel << " " << callbackText(a) << ", " << actualLabel << " "
                << callbackText(b) << '\n';
            break;
        }
        if (!a.context.empty() && !b.context.empty() && a.context != b.context) {
            out << "  " << which << ": " << expectedLabel << " with " << a.context << "'s context, " << actualLabel
                << " with " << b.context << "'s\n";
            break;
        }
        if (a.kind == CallbackKind::sendData && a.bytes != b.bytes) {
            out << "  " << which << " (sendData):\n" << bytesSideBySide(a.bytes, b.bytes, expectedLabel, actualLabel);
            break;
        }
        if (a.kind == CallbackKind::setParameter && (a.name != b.name || a.value != b.value)) {
            out << "  " << which << " (setParameter): " << expectedLabel << " " << quotedNotation(a.name) << " "
                << quotedNotation(a.value) << ", " << actualLabel << " " << quotedNotation(b.name) << " "
                << quotedNotation(b.value) << '\n';
            break;
        }
    }
    return out.str();
}

}  // namespace ptzhost
