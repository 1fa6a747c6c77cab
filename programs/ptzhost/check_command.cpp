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
using pddll::host::checks::Outcome;
using pddll::host::checks::runCheck;
using pddll::host::checks::Status;

const char *statusWord(Status status) {
    return status == Status::pass ? "PASS" : status == Status::warn ? "WARN" : "FAIL";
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
std::string padded(const std::string &name) { return name + std::string(std::max<size_t>(20 - name.size(), 1), ' '); }

bool named(const std::vector<std::string> &names, const char *name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::vector<const Check *> selected(const CheckOptions &options) {
    for (const auto &list : {options.only, options.skip}) {
        for (const auto &name : list) {
            const auto &checks = allChecks();
            if (std::none_of(checks.begin(), checks.end(), [&](const Check &c) { return name == c.name; })) {
                throw UsageError("no check is named '" + name + "' (see ptzhost check --list)");
            }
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

    struct Result {
        const Check *check;
        Outcome outcome;
    };
    std::vector<Result> results;
    size_t passed = 0, failed = 0, warned = 0;
    bool exportsFailed = false;
    for (const Check *check : selected(options)) {
        Outcome outcome;
        if (exportsFailed) {
            outcome = {Status::fail, "not run: the exports check failed"};
        } else {
            // The timeout covers the whole check, its driver process included.
            pddll::host::SessionOptions session = sessionOptions(options.session);
            session.deadline = std::chrono::steady_clock::now() +
                               std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(options.session.timeoutSeconds));
            outcome = runCheck(*check, options.driver, session);
            exportsFailed = std::string(check->name) == "exports" && outcome.status == Status::fail;
        }
        (outcome.status == Status::pass ? passed : outcome.status == Status::warn ? warned : failed)++;
        if (!options.json) {
            out << statusWord(outcome.status) << "  " << padded(check->name) << pddll::host::escaped(outcome.reason)
                << '\n';
            out.flush();
        }
        results.push_back({check, outcome});
    }

    if (options.json) {
        out << "{\"driver\": " << jsonString(options.driver) << ", \"checks\": [";
        for (size_t i = 0; i < results.size(); ++i) {
            out << (i == 0 ? "" : ", ") << "{\"name\": " << jsonString(results[i].check->name)
                << ", \"status\": " << jsonString(statusWord(results[i].outcome.status))
                << ", \"reason\": " << jsonString(results[i].outcome.reason) << "}";
        }
        out << "], \"passed\": " << passed << ", \"failed\": " << failed << ", \"warned\": " << warned << "}\n";
    } else {
        out << results.size() << " checks: " << passed << " passed, " << failed << " failed, " << warned
            << " warned\n";
    }
    return failed == 0 ? kExitOk : kExitFailed;
}

}  // namespace ptzhost
