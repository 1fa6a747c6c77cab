// Flushing the C runtime buffers the driver writes through, so that what it
// printed with printf and never flushed reaches the driver process's output
// pipe before the host judges the call.
#pragma once

namespace pddll::host {

// Finds the C runtimes loaded into this process (on Windows: msvcrt.dll, a
// msvcr*.dll, ucrtbase.dll and its api-ms-win-crt-stdio forwarder, whichever
// the driver imports); call once the driver is loaded. On POSIX the driver
// shares this process's C library and there is nothing to find.
void findDriverRuntimes();

// fflush(NULL) in each C runtime found.
void flushDriverRuntimes();

}  // namespace pddll::host
