// Windows exception codes as a host reports them: "0xC0000005 access
// violation". A driver process on Windows ends with the code of the
// exception that killed it, so both its last frame and its exit code map here.
#pragma once

#include <cstdint>
#include <string>

namespace pddll::host {

// "0xC0000005 access violation"; an unknown code is given in hex alone.
std::string exceptionText(uint32_t code);

// Whether a process exit code is an NTSTATUS error (severity bits 11): the
// exit code of a process ended by an unhandled exception.
inline bool isExceptionCode(uint32_t code) { return (code & 0xC0000000u) == 0xC0000000u; }

}  // namespace pddll::host
