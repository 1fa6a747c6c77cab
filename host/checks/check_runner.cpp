// Runs a selection of checks in order, each in a fresh session, and decides
// which are skipped: those that do not apply to the driver file, and those
// whose required check failed (or was itself skipped for a failure).
#include "checks/checks.h"

#include "checks/check_bodies.h"
#include "checks/check_support.h"

#include <map>

namespace pddll::host::checks {

DriverFile readDriverFile(const std::string &path) {
    DriverFile file;
    file.path = path;
    try {
        pddll::host::PeFile read = pddll::host::readPeFile(path);
        file.isPe = read.isPe;
        file.image = std::move(read.image);
    } catch (const pddll::host::PeFileError &error) {
        throw pddll::host::DriverError(std::string("cannot check the driver: ") + error.what());
    } catch (const pddll::host::PeFormatError &) {
        file.isPe = true;  // damaged: loading it reports how, under `exports`
    }
    return file;
}

Outcome runCheck(const Check &check, const DriverFile &file, const pddll::host::SessionOptions &options) {
    try {
        if (check.inspect != nullptr) return check.inspect(file);
        const auto driver = pddll::host::openDriverSession(file.path, options);
        Outcome outcome = check.run(*driver);
        driver->close();
        return outcome;
    } catch (const Failure &failure) {
        return {Status::fail, failure.reason};
    } catch (const std::exception &error) {
        return {Status::fail, error.what()};
    }
}

namespace {

// The driver process the checks share: one start of it for all of them
// (under Wine, the most of a check's time), the driver unloaded and loaded
// again between checks. What an earlier check left behind (a thread still
// running, a callback still to come) must never become a later check's
// failure, so a check that fails in a process that served another runs
// again in a fresh one, and that verdict stands.
class SharedSession {
public:
    // `options` is asked anew for a check run again: its deadline is the
    // fresh run's own.
    Outcome run(const Check &check, const DriverFile &file,
                const std::function<pddll::host::SessionOptions()> &sessionOptions) {
        const pddll::host::SessionOptions options = sessionOptions();
        if (check.inspect != nullptr || options.inProcess) return runCheck(check, file, options);
        bool reused = false;
        Outcome outcome{Status::pass, ""};
        try {
            if (session_) {
                // A fault while reloading (a thread of an earlier check's
                // still running in the unloaded code) counts as the reused
                // process's, not as this check's.
                reused = true;
                if (!session_->reload(options.deadline)) {
                    reused = false;
                    end();
                }
            }
            if (!session_) session_ = pddll::host::openDriverSession(file.path, options);
            outcome = check.run(*session_);
        } catch (const Failure &failure) {
            outcome = {Status::fail, failure.reason};
        } catch (const std::exception &error) {
            outcome = {Status::fail, error.what()};
        }
        if (outcome.status == Status::fail) {
            end();
            if (reused) return runCheck(check, file, sessionOptions());
        }
        return outcome;
    }

    ~SharedSession() { end(); }

private:
    void end() {
        if (session_) session_->close();
        session_.reset();
    }

    std::unique_ptr<pddll::host::DriverSession> session_;
};

}  // namespace

std::vector<CheckResult> runChecks(const std::vector<const Check *> &selection, const DriverFile &file,
                                   const std::function<pddll::host::SessionOptions()> &options,
                                   const std::function<void(const CheckResult &)> &reported) {
    std::map<std::string, Outcome> failed;   // by check name
    std::map<std::string, std::string> blocked;  // skipped for a failure: the reason, handed on
    std::vector<CheckResult> results;
    SharedSession shared;
    for (const Check *check : selection) {
        std::string skipped;
        if (check->notApplicable != nullptr) {
            if (const std::string why = check->notApplicable(file); !why.empty()) skipped = "does not apply (" + why + ")";
        }
        for (const Requirement &requirement : check->requirements) {
            if (!skipped.empty()) break;
            if (const auto it = blocked.find(requirement.check); it != blocked.end()) {
                skipped = it->second;
                blocked[check->name] = skipped;
            } else if (const auto fault = failed.find(requirement.check); fault != failed.end()) {
                // The finding's first clause; the whole of it stands once, above.
                const std::string &finding = fault->second.reason;
                skipped = std::string(requirement.need) + "; " + requirement.check + " failed" +
                          (requirement.citesFinding ? ": " + finding.substr(0, finding.find("; ")) : "");
                blocked[check->name] = skipped;
            }
        }
        CheckResult result{check, skipped.empty() ? shared.run(*check, file, options) : Outcome{Status::skip, skipped}};
        if (result.outcome.status == Status::fail && result.outcome.blocksDependents) failed[check->name] = result.outcome;
        reported(result);
        results.push_back(std::move(result));
    }
    return results;
}

}  // namespace pddll::host::checks
