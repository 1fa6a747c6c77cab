// Golden transcripts: a driver's steps with the results and callback bytes
// they must give, as text an author reads and writes by hand; and the one
// comparison of what a call did that record/replay and diff share.
//
//   open initValue 0                   pddll_init, then what it sent
//     send 81 01 00 01 FF
//   goto 5                             a step of `ptzhost run`'s grammar
//     result 0
//     send "goto-  5" 00               hex pairs and quoted text, mixed at will
//   event address 9
//     result 0
//     setParameter "address" "5"
//   close                              pddll_release
//
// A step's callbacks are exactly the send and setParameter lines after it
// (none: it must make none); '#' starts a comment outside quotes.
#pragma once

#include "ptzhost/steps.h"
#include "session/driver_session.h"

#include <cstdint>
#include <istream>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace ptzhost {

// One callback a call made.
struct CallbackRecord {
    pddll::host::CallbackKind kind = pddll::host::CallbackKind::sendData;
    std::string bytes;        // sendData
    std::string name, value;  // setParameter
    // Whose host context it came with ("instance 2"); empty: not compared.
    std::string context;
};

// What in a callback breaks the interface contract ("came on another
// thread"); empty when nothing does. A transcript holds only sound ones.
std::string contractBreak(const pddll::host::CallbackEvent &event);

// What one call did. No result for open and close: pddll_init's handle is
// the host's business, and pddll_release returns nothing.
struct CallOutcome {
    std::optional<int64_t> result;
    std::vector<CallbackRecord> callbacks;
};

// The outcome of a call as a transcript holds it.
CallOutcome outcomeOf(const pddll::host::CallResult &result, bool withResult);

struct TranscriptEntry {
    enum Kind { opening, stepping, closing } kind = stepping;
    Step step;               // a step: its operation and how it was written
    int64_t initValue = 0;   // open
    CallOutcome expected;
    int line = 0;            // where the entry starts in its file
};

// A transcript that cannot be read; the message names the file and line.
class TranscriptError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole transcript: open first, close last, a result for every step.
std::vector<TranscriptEntry> readTranscript(std::istream &in, const std::string &name);

// Bytes as a transcript writes them: a message of text (printable, tab, CR,
// LF) as one quoted text; any other, its printable runs of three or more as
// quoted text and every other byte as a hex pair.
std::string bytesNotation(std::string_view bytes);

// A text in double quotes, with \\ \" \0 \t \n \r and \xNN for the rest.
std::string quotedNotation(std::string_view text);

// The entry's own line: "open initValue 0", "close", or the step written so
// that `ptzhost run`'s grammar reads it back ("event 12 \"Hi there\"").
// Throws UsageError for a step value no line can hold (a line break).
std::string entryLine(const TranscriptEntry &entry);

// The entry and its outcome, as record writes them; `call` is the interface
// call, written beside it as a comment.
void writeEntry(std::ostream &out, const TranscriptEntry &entry, const CallOutcome &outcome, const std::string &call);

// "0 (pddll_ok)", "-2 (pddll_errRefused)", "7".
std::string resultText(int64_t result);

// The result's difference and the first callback's difference, as indented
// lines (expected and actual bytes side by side); empty when the two match.
// The labels name the two sides: "expected"/"actual", or the drivers.
std::string outcomeDifference(const CallOutcome &expected, const CallOutcome &actual, const std::string &expectedLabel,
                              const std::string &actualLabel);

}  // namespace ptzhost
