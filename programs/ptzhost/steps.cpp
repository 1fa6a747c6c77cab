// Reading the steps of `ptzhost run` from words or a script into Operations.
#include "ptzhost/steps.h"

#include "descriptors/capabilities.h"

#include <fstream>
#include <iostream>
#include <optional>

namespace ptzhost {

namespace {

using pddll::host::Operation;
using pddll::host::parseInt32;

struct Keyword {
    const char *word;
    Operation::Kind kind;
    int arguments;
    const char *usage;
};

const Keyword kKeywords[] = {
    {"goto", Operation::gotoPreset, 1, "goto N"},        {"store", Operation::storePreset, 1, "store N"},
    {"aux", Operation::aux, 1, "aux N"},                 {"move", Operation::move, 3, "move PAN TILT ZOOM"},
    {"event", Operation::event, 2, "event NAME VALUE"},  {"exec", Operation::exec, 2, "exec CODE ARG"},
};

const Keyword *findKeyword(const std::string &word) {
    for (const auto &keyword : kKeywords) {
        if (word == keyword.word) return &keyword;
    }
    return nullptr;
}

// One step from its tokens; `where` names it in errors ("line 3", "step 2").
Step makeStep(const Keyword &keyword, const std::vector<std::string> &arguments, const std::string &where) {
    Step step;
    step.operation.kind = keyword.kind;
    step.written = keyword.word;
    for (const auto &argument : arguments) step.written += " " + argument;
    if (keyword.kind == Operation::event) {
        step.operation.name = arguments[0];
        step.operation.value = arguments[1];
        return step;
    }
    for (int i = 0; i < keyword.arguments; ++i) {
        const auto number = parseInt32(arguments[static_cast<size_t>(i)]);
        if (!number) {
            throw StepError(where + ": '" + arguments[static_cast<size_t>(i)] +
                            "' is not a 32-bit integer (" + keyword.usage + ")");
        }
        step.operation.numbers[i] = *number;
    }
    return step;
}

std::vector<std::string> tokenize(const std::string &line, const std::string &where) {
    std::vector<std::string> tokens;
    for (size_t i = 0; i < line.size();) {
        if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
            ++i;
            continue;
        }
        if (line[i] == '#') break;
        std::string token;
        if (line[i] == '"') {
            for (++i;; ++i) {
                if (i >= line.size()) throw StepError(where + ": unterminated quote");
                if (line[i] == '"') break;
                if (line[i] == '\\' && i + 1 < line.size()) ++i;
                token += line[i];
            }
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') token += line[i++];
        }
        tokens.push_back(std::move(token));
    }
    return tokens;
}

// How a value with blanks is written: the one thing a step's words cannot
// show by themselves.
const char *const kQuotedValueHint =
    " (a value with blanks is double-quoted within the step: event NAME \"TWO WORDS\"; on a shell's command line, "
    "quote the whole step too: 'event NAME \"TWO WORDS\"')";

std::optional<Step> parseLine(const std::string &line, const std::string &where) {
    const auto tokens = tokenize(line, where);
    if (tokens.empty()) return std::nullopt;
    const Keyword *keyword = findKeyword(tokens[0]);
    if (keyword == nullptr) throw StepError(where + ": unknown step '" + tokens[0] + "'");
    if (tokens.size() != static_cast<size_t>(keyword->arguments) + 1) {
        const bool blanksInValue = keyword->kind == Operation::event &&
                                   tokens.size() > static_cast<size_t>(keyword->arguments) + 1;
        throw StepError(where + ": '" + line + "' should be " + keyword->usage + (blanksInValue ? kQuotedValueHint : ""));
    }
    return makeStep(*keyword, {tokens.begin() + 1, tokens.end()}, where);
}

}  // namespace

std::optional<Step> parseStepLine(const std::string &line, const std::string &where) { return parseLine(line, where); }

std::vector<Step> parseStepWords(const std::vector<std::string> &words) {
    std::vector<Step> steps;
    bool afterEvent = false;  // the word before this step ended an event step
    for (size_t i = 0; i < words.size();) {
        const std::string where = "step " + std::to_string(steps.size() + 1);
        if (words[i].find_first_of(" \t") != std::string::npos) {
            if (auto step = parseLine(words[i], where)) steps.push_back(std::move(*step));
            afterEvent = false;
            ++i;
            continue;
        }
        const Keyword *keyword = findKeyword(words[i]);
        if (keyword == nullptr) {
            throw StepError(where + ": unknown step '" + words[i] + "'" + (afterEvent ? kQuotedValueHint : ""));
        }
        afterEvent = keyword->kind == Operation::event;
        if (i + static_cast<size_t>(keyword->arguments) >= words.size()) {
            throw StepError(where + ": '" + words[i] + "' is missing arguments (" + keyword->usage + ")");
        }
        const std::vector<std::string> arguments(words.begin() + static_cast<long>(i) + 1,
                                                 words.begin() + static_cast<long>(i) + 1 + keyword->arguments);
        steps.push_back(makeStep(*keyword, arguments, where));
        i += 1 + static_cast<size_t>(keyword->arguments);
    }
    return steps;
}

std::vector<Step> parseStepScript(std::istream &in, const std::string &sourceName) {
    std::vector<Step> steps;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        if (auto step = parseLine(line, sourceName + " line " + std::to_string(number))) {
            steps.push_back(std::move(*step));
        }
    }
    return steps;
}

}  // namespace ptzhost

namespace ptzhost {

std::vector<Step> readSteps(const std::vector<std::string> &words, const std::string &script) {
    if (script.empty()) return parseStepWords(words);
    if (!words.empty()) throw StepError("give steps as words or as --script, not both");
    if (script == "-") return parseStepScript(std::cin, "standard input");
    std::ifstream file(script);
    if (!file) throw StepError("cannot read the script '" + script + "'");
    return parseStepScript(file, script);
}

}  // namespace ptzhost
