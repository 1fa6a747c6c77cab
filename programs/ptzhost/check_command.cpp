// ptzhost check: runs the contract checks, each in a fresh driver process
// unless --in-process, and reports a line per check, a tally, or JSON.
#include "text/bytes_text.h"
#include "checks/checks.h"
#include "ptzhost/commands.h"

#include <algorithm>
#include <cstdio>

namespace ptzhost {

namespace {

using pddll::host::checks::allChecks;
using pddll::host::checks::Check;
using pddll::host::checks::CheckResult;
using pddll::host::checks::findCheck;
using pddll::host::checks::Status;

const char *statusWord(Status status) {
    switch (status) {
        case Status::pass: return "PASS";
        case Status::warn: return "WARN";
        case Status::fail: return "FAIL";
        case Status::skip: return "SKIP";
    }
    return "?";
}

// Texts from a driver are escaped first, so the JSON is ASCII throughout.
std::string jsonString(const std::string &text) {
    std::string out = "\"";
    for (char c : pddll::host::escaped(text)) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    return out + "\"";
}

// A check's name in a column of its own.
std::string padded(const std::string &name) {
    constexpr size_t kColumn = 20;
    return name + std::string(name.size() < kColumn ? kColumn - name.size() : 1, ' ');
}

bool named(const std::vector<std::string> &names, const char *name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<const Check *> selected(const CheckOptions &options) {
    for (const auto &list : {options.only, options.skip}) {
        for (const auto &name : list) {
            if (findCheck(name) == nullptr) throw UsageError("no check is named '" + name + "' (see ptzhost check --list)");
        }
    }
    std::vector<const Check *> checks;
    for (const auto &check : allChecks()) {
        if (!options.only.empty() && !named(options.only, check.name)) continue;
        if (named(options.skip, check.name)) continue;
        checks.push_back(&check);
    }
    return checks;
}

}  // namespace

int check(const CheckOptions &options, std::ostream &out) {
    if (options.list) {
        for (const auto &check : allChecks()) out << padded(check.name) << check.summary << '\n';
        return kExitOk;
    }
    if (options.driver.empty()) throw UsageError("check needs a DRIVER (or --list)");

    sessionOptions(options.session);  // a bad flag is named before the driver file is read
    const pddll::host::checks::DriverFile file = pddll::host::checks::readDriverFile(options.driver);
    // The timeout covers the whole check, its driver process included.
    auto freshSession = [&] {
        pddll::host::SessionOptions session = sessionOptions(options.session);
        session.deadline = std::chrono::steady_clock::now() +
                           std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                               std::chrono::duration<double>(options.session.timeoutSeconds));
        return session;
    };
    size_t tally[4] = {};  // by status
    auto report = [&](const CheckResult &result) {
        ++tally[static_cast<int>(result.outcome.status)];
        if (options.json) return;
        out << statusWord(result.outcome.status) << "  " << padded(result.check->name)
            << pddll::host::escaped(result.outcome.reason) << '\n';
        out.flush();
    };
    const std::vector<CheckResult> results = pddll::host::checks::runChecks(selected(options), file, freshSession, report);
    const size_t passed = tally[static_cast<int>(Status::pass)], failed = tally[static_cast<int>(Status::fail)],
                 warned = tally[static_cast<int>(Status::warn)], skipped = tally[static_cast<int>(Status::skip)];

    if (options.json) {
        out << "{\"driver\": " << jsonString(options.driver) << ", \"checks\": [";
        for (size_t i = 0; i < results.size(); ++i) {
            out << (i == 0 ? "" : ", ") << "{\"name\": " << jsonString(results[i].check->name)
                << ", \"status\": " << jsonString(statusWord(results[i].outcome.status))
                << ", \"reason\": " << jsonString(results[i].outcome.reason) << "}";
        }
        out << "], \"passed\": " << passed << ", \"failed\": " << failed << ", \"warned\": " << warned
            << ", \"skipped\": " << skipped << "}\n";
    } else {
        out << results.size() << " checks: " << passed << " passed, " << failed << " failed, " << warned
            << " warned, " << skipped << " skipped\n";
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace ptzhost
