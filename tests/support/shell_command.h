// A program run as its users run it, through the shell: its output, with
// standard error joined unless the command places it, and its exit status.
#pragma once

#include <sys/wait.h>

#include <cstdio>
#include <string>

namespace test_support {

struct CommandOutcome {
    int status = -1;  // the exit status, or -1 when it did not exit (a signal ended it)
    std::string output;
};

inline CommandOutcome shellCommand(const std::string &command) {
    const char *errors = command.find("2>&1") == std::string::npos ? " 2>&1" : "";
    CommandOutcome run;
    FILE *pipe = popen((command + errors).c_str(), "r");
    if (pipe == nullptr) return run;
    char buffer[4096];
    for (size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) run.output.append(buffer, n);
    const int status = pclose(pipe);
    if (WIFEXITED(status)) run.status = WEXITSTATUS(status);
    return run;
}

}  // namespace test_support
