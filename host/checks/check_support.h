// What the check bodies share: the failure a body throws, the expectations
// every callback must meet, and the small texts their reasons are built of.
#pragma once

#include "checks/checks.h"
#include "descriptors/capabilities.h"
#include "session/driver_session.h"
#include "text/bytes_text.h"  // listed

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace pddll::host::checks {

using Callbacks = std::vector<pddll::host::CallbackEvent>;

// A check's verdict, thrown from wherever the fault is found.
struct Failure {
    std::string reason;
};

inline constexpr uint64_t kNoInstance = 0;

// "1 callback", "2 callbacks", "2 processes".
std::string plural(size_t n, const std::string &word);

const char *kindName(pddll::host::CallbackKind kind);

// Appends `item` unless it is there already.
void addOnce(std::vector<std::string> &items, const std::string &item);

// Why a text of a descriptor breaks the contract (ASCII, no control
// characters but the white space markup may hold), or nothing.
std::string textProblem(const pddll::host::TextRead &text, size_t bound, bool markup);

// The callbacks the driver must have made on behalf of this host: on the
// calling thread, for this context, through this instance's callbacks, with
// arguments the header promises. Throws Failure naming the first fault.
void expectOwn(const Callbacks &callbacks, const std::string &call, uint64_t hostContext, int sink);

void expectNoCallback(const pddll::host::CallResult &result, const std::string &call);

// Opens an instance whose callbacks are the host's pair `sink`.
uint64_t open(pddll::host::DriverSession &driver, uint64_t hostContext, int sink = 0);

// "pddll_movePtz(handle, 1, -1, 0)".
std::string callText(const char *name, const std::string &arguments);

// The capabilities document, read; throws Failure when it is unreadable or
// unusable (the `capabilities` check reports that; others require it).
pddll::host::Capabilities readChecked(pddll::host::DriverSession &driver);

// Numbers as ranges: {1, 2, 3, 7, 9, 10} reads "1-3, 7, 9-10".
std::string foldedRanges(std::vector<int64_t> numbers);

}  // namespace pddll::host::checks
