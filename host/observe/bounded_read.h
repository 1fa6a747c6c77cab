// Reading memory a driver pointed at, without trusting the pointer: an
// address that is not readable ends the read instead of the process.
#pragma once

#include "observe/observations.h"

#include <cstddef>
#include <string>

namespace pddll::host {

// Copies up to `size` bytes from `address` into `out`; returns how many
// were readable before the first byte that is not.
size_t readMemory(const void *address, size_t size, void *out);

// The zero-terminated text at `address`, read no further than `bound` bytes.
TextRead readText(const void *address, size_t bound);

// `size` bytes at `address`; `readable` turns false when not all were.
std::string readBytes(const void *address, size_t size, bool &readable);

}  // namespace pddll::host
