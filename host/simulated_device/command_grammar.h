// Which command, if any, the bytes at the front of a stream are: the texts a
// driver of this family sends, read as its devices read them.
#pragma once

#include "simulated_device/device_command.h"

#include <cstddef>
#include <string_view>

namespace pddll::device {

enum class Verdict {
    needMore,  // a command may still come of these bytes
    complete,  // a command ends after `length` bytes (later bytes are not part of it)
    invalid    // no command starts with these bytes
};

struct Match {
    Verdict verdict = Verdict::needMore;
    size_t length = 0;  // complete: the bytes the command takes
    Command command;    // complete: what they say
};

// The longest front of a stream that can still be waiting for its end: a
// move with three numbers of the widest form and the byte that ends it.
inline constexpr size_t kMaxCommandBytes = 2 + 3 * 11 + 2 + 1;

// Reads the command at the front of `bytes`.
// `quiet`: no byte has followed for the idle gap, so a command that may end
// here does (a move's last number; the eight bytes of a go-to, store or aux
// whose zero byte never came). Otherwise such a command waits for the byte
// that shows where it ends.
Match matchCommand(std::string_view bytes, bool quiet);

}  // namespace pddll::device
