// ptzhost record and ptzhost replay: a driver's steps written down with what
// they did, and run again against the driver with each difference shown.
#include "ptzhost/commands.h"
#include "ptzhost/transcript.h"
#include "session/operation.h"
#include "text/bytes_text.h"

#include <fstream>
#include <iostream>
#include <sstream>

namespace ptzhost {

namespace {

using pddll::host::CallResult;
using pddll::host::DriverSession;

// The host context both commands hand the driver, as run does.
constexpr uint64_t kContext = 0xC0FFEE;

std::unique_ptr<DriverSession> openSession(const std::string &driver, const SessionFlags &flags) {
    auto session = pddll::host::openDriverSession(driver, sessionOptions(flags));
    requireCode(*session, {"pddll_init", "pddll_release", "pddll_execute", "pddll_movePtz", "pddll_handleEvent"});
    return session;
}

std::string initCall(int64_t initValue) { return pddll::host::calls::init(kContext, initValue, 0); }

// The first callback of the call that breaks the contract, if one does.
std::string contractBreakIn(const CallResult &result) {
    for (const auto &event : result.callbacks) {
        if (std::string why = contractBreak(event); !why.empty()) return why;
    }
    return "";
}

}  // namespace

int record(const RecordOptions &options, std::ostream &out) {
    std::vector<Step> steps;
    try {
        steps = readSteps(options.steps, options.script);  // all understood before anything runs
    } catch (const StepError &error) {
        throw UsageError(error.what());
    }
    std::vector<TranscriptEntry> entries(steps.size() + 2);
    entries.front().kind = TranscriptEntry::opening;
    entries.front().initValue = options.initValue;
    for (size_t i = 0; i < steps.size(); ++i) entries[i + 1].step = steps[i];
    entries.back().kind = TranscriptEntry::closing;
    for (const auto &entry : entries) entryLine(entry);  // a step no line can hold is refused before the driver runs

    const auto driver = openSession(options.driver, options.session);
    std::ostringstream transcript;
    const std::string fileName = options.driver.substr(options.driver.find_last_of("/\\") + 1);
    transcript << "# A golden transcript of " << pddll::host::escaped(fileName) << " (ptzhost record):\n"
               << "# each step, its result and every callback's bytes. Check a driver against it with\n"
               << "#   ptzhost replay DRIVER FILE\n"
               << "# Bytes are hex pairs and \"quoted text\" (\\\\ \\\" \\0 \\t \\n \\r \\xNN); '#' starts a comment.\n";
    auto fail = [&](const std::string &where, const std::string &why) {
        out << where << ": " << why << "; no transcript written\n";
        finishSession(*driver, out);
        return kExitFailed;
    };
    const CallResult opened = driver->init(kContext, options.initValue, 0, 0);
    const auto handle = static_cast<uint64_t>(opened.value);
    if (handle == 0) return fail(initCall(options.initValue), "the driver returned no handle");
    for (TranscriptEntry &entry : entries) {
        std::string call;
        CallResult result;
        if (entry.kind == TranscriptEntry::opening) {
            call = initCall(options.initValue);
            result = opened;
        } else if (entry.kind == TranscriptEntry::closing) {
            call = pddll::host::calls::kRelease;
            result = driver->release(handle);
        } else {
            call = pddll::host::callText(entry.step.operation);
            result = pddll::host::apply(*driver, handle, entry.step.operation);  // throws DriverFault
        }
        if (const std::string why = contractBreakIn(result); !why.empty()) {
            return fail(pddll::host::escaped(entryLine(entry)), "a callback broke the interface contract (" + why + "; ptzhost check tells more)");
        }
        writeEntry(transcript, entry, outcomeOf(result, entry.kind == TranscriptEntry::stepping), call);
    }
    if (finishSession(*driver, out) != kExitOk) {
        out << "no transcript written\n";
        return kExitFailed;
    }
    if (options.output == "-") {
        out << transcript.str();
        return kExitOk;
    }
    std::ofstream file(options.output, std::ios::binary | std::ios::trunc);
    file << transcript.str();
    file.close();
    if (!file) throw UsageError("cannot write the transcript '" + options.output + "'");
    out << "wrote " << options.output << ": open, " << steps.size() << " step" << (steps.size() == 1 ? "" : "s")
        << " and close\n";
    return kExitOk;
}

int replay(const ReplayOptions &options, std::ostream &out) {
    std::vector<TranscriptEntry> entries;
    {
        std::ifstream file(options.transcript, std::ios::binary);
        if (!file) throw UsageError("cannot read the transcript '" + options.transcript + "'");
        try {
            entries = readTranscript(file, options.transcript);
        } catch (const TranscriptError &error) {
            throw UsageError(error.what());
        }
    }
    const auto driver = openSession(options.driver, options.session);
    size_t differing = 0, matching = 0;
    uint64_t handle = 0;
    for (const TranscriptEntry &entry : entries) {
        const std::string name = pddll::host::escaped(entryLine(entry)) + " (line " + std::to_string(entry.line) + ")";
        out << name << ": " << std::flush;
        CallResult result;
        try {
            if (entry.kind == TranscriptEntry::opening) {
                result = driver->init(kContext, entry.initValue, 0, 0);
                handle = static_cast<uint64_t>(result.value);
            } else if (entry.kind == TranscriptEntry::closing) {
                result = driver->release(handle);
            } else {
                result = pddll::host::apply(*driver, handle, entry.step.operation);
            }
        } catch (const pddll::host::DriverFault &fault) {
            out << "the driver failed: " << pddll::host::escaped(fault.what()) << "\nthe steps after it did not run\n";
            driver->close();
            return kExitFailed;
        }
        if (entry.kind == TranscriptEntry::opening && handle == 0) {
            out << "the driver returned no handle; nothing more runs\n";
            finishSession(*driver, out);
            return kExitFailed;
        }
        const std::string difference =
            outcomeDifference(entry.expected, outcomeOf(result, entry.kind == TranscriptEntry::stepping), "expected", "actual");
        if (difference.empty()) {
            ++matching;
            out << "matches\n";
        } else {
            ++differing;
            out << "DIFFERS\n" << difference;
        }
    }
    const int status = finishSession(*driver, out);
    out << entries.size() << " entries of " << pddll::host::escaped(options.transcript) << ": " << matching << " match, "
        << differing << " differ" << (entries.size() > 2 ? "" : " (the transcript has no steps)") << '\n';
    return differing > 0 ? kExitFailed : status;
}

}  // namespace ptzhost
