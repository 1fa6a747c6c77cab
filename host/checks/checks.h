// The interface contract, as checks any driver of the interface must pass:
// the table of checks (what each requires, when it applies) and the runner
// that runs a selection of them, each in a session of its own.
#pragma once

#include "loader/pe_image.h"
#include "session/driver_session.h"

#include <functional>
#include <string>
#include <vector>

namespace pddll::host::checks {

// skip: the check did not run, because it does not apply to this driver or
// because a check it requires failed; its reason says which.
enum class Status { pass, warn, fail, skip };

struct Outcome {
    Status status;
    std::string reason;  // may hold the driver's own texts, unescaped
    // A failure the checks that require this one would not survive: they
    // are skipped. false: a failure they meet and name themselves.
    bool blocksDependents = true;
};

// The driver file as read before any session: whether a check applies is
// decided from it.
struct DriverFile {
    std::string path;
    bool isPe = false;
    pddll::host::PeImage image;  // when isPe
};

// A check that must not have failed for this one to run, and what this one
// needs of it (the reason of the skip when it failed).
struct Requirement {
    const char *check;
    const char *need;
    bool citesFinding = false;  // the skip repeats the first clause of the failed check's reason
};

struct Check {
    const char *name;
    const char *summary;
    std::vector<Requirement> requirements;  // each names a check earlier in the table
    // Why the check does not apply to this driver file, or empty; null: it
    // applies to every driver.
    std::string (*notApplicable)(const DriverFile &file);
    // The body: one that drives a session, or one that reads the file alone
    // (it runs even where the driver cannot be loaded).
    Outcome (*run)(pddll::host::DriverSession &driver);
    Outcome (*inspect)(const DriverFile &file) = nullptr;
};

// Every check, in the order they run: each after the checks it requires.
const std::vector<Check> &allChecks();

// The check of this name, or nullptr.
const Check *findCheck(const std::string &name);

// Reads the driver file's kind. Throws DriverError when it cannot be read
// at all (missing, a folder, no permission): no check could run.
DriverFile readDriverFile(const std::string &path);

// Runs one check, in a fresh session unless it reads the file alone;
// whatever the driver does (a crash, a hang, a missing export) becomes the
// check's failure.
Outcome runCheck(const Check &check, const DriverFile &file, const pddll::host::SessionOptions &options);

struct CheckResult {
    const Check *check;
    Outcome outcome;
};

// Runs the checks in the order given, each with the driver loaded afresh
// under `options()` (asked anew for each), and skips those that do not apply
// to the file or whose required check failed. The checks share one driver
// process (unless in-process); one that fails in a process an earlier check
// used runs again in a fresh one, whose verdict stands (so `quiet` judges
// the output and the processes left of its own calls alone).
// `reported` sees each result as it is decided.
std::vector<CheckResult> runChecks(const std::vector<const Check *> &selection, const DriverFile &file,
                                   const std::function<pddll::host::SessionOptions()> &options,
                                   const std::function<void(const CheckResult &)> &reported);

}  // namespace pddll::host::checks
