// The steps of `ptzhost run`: goto N, store N, aux N, move P T Z,
// event NAME VALUE, exec CODE ARG; given as words or as a script of lines.
#pragma once

#include "session/operation.h"

#include <istream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ptzhost {

struct Step {
    pddll::host::Operation operation;
    std::string written;  // the step as the user wrote it
};

// A step that is not understood; the message names where it stands.
class StepError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Steps from command-line words. A word holding blanks is a whole step.
std::vector<Step> parseStepWords(const std::vector<std::string> &words);

// Steps from a script: one step a line, '#' starts a comment, blank lines are
// skipped, and "..." quotes a value with blanks (\" and \\ inside).
std::vector<Step> parseStepScript(std::istream &in, const std::string &sourceName);

// Steps from words, or from the script file `script` ("-": standard input)
// when it is given; both at once is a StepError.
std::vector<Step> readSteps(const std::vector<std::string> &words, const std::string &script);

// One line of a script; nothing for a blank or comment line. `where` names
// the line in errors ("FILE line 3").
std::optional<Step> parseStepLine(const std::string &line, const std::string &where);

}  // namespace ptzhost
