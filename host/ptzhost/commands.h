// The three commands of ptzhost. Each returns the process exit status.
#pragma once

#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

namespace ptzhost {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a check failed, or the driver could not be used
inline constexpr int kExitUsage = 2;   // the command line or a step was not understood

// Bad input from the user: reported in one line, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct InfoOptions {
    std::string driver;
    bool raw = false;      // print the capabilities document as it is, and nothing else
    std::string iconOut;   // write the icon's bytes to this file
};
int info(const InfoOptions &options, std::ostream &out);

struct RunOptions {
    std::string driver;
    std::vector<std::string> steps;  // as words
    std::string script;              // a file of steps, or "-" for standard input
};
int run(const RunOptions &options, std::ostream &out);

struct CheckOptions {
    std::string driver;
    bool list = false;
    bool json = false;
    bool inProcess = false;
    std::vector<std::string> only, skip;
    double timeoutSeconds = 10;
};
int check(const CheckOptions &options, std::ostream &out);

}  // namespace ptzhost
