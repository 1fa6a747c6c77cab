// Running a 32-bit Windows driver from Linux: its driver process is the
// Windows one, ptzhost-driver.exe, under Wine, in a Wine prefix of ptzhost's
// own ($PTZHOST_WINEPREFIX, or ~/.cache/ptzhost/wine), made on first use.
#pragma once

#include <string>
#include <vector>

namespace pddll::host {

// The Windows driver process: `named` when given, else
// $PTZHOST_DRIVER_PROCESS_WIN32, else ptzhost-driver.exe beside this program,
// in its package (../share/pddll/win32 or ../lib/pddll), or beside the driver
// (where the Windows package puts it). Throws DriverError, saying where to
// get one, when there is none.
std::string windowsDriverProcess(const std::string &named, const std::string &driver);

// Readies Wine for driver processes and returns the launcher that runs
// `driverProcess` under it. Makes the prefix when there is none (and anew
// when it is ptzhost's and broken), configures it for a driver host that runs
// no desktop (once a configuration version, and again after a newer Wine
// brought it up to date), and starts the prefix's wineserver and the session
// (the service manager alone), so that each driver process starts quickly.
// When the program ends, the last ptzhost using the prefix ends its
// wineserver and every Wine process of the prefix with it, at once (each
// thread of it: a process whose leader has ended while another thread runs
// too), and waits, bounded, until none is left, unless
// $PTZHOST_WINE_KEEP_WARM=SECONDS asks to keep the prefix warm (the server
// then stays that long after its last program). Call it before
// sweepOrphans(): what Wine keeps running between driver processes is then
// no descendant of this process to be ended as left behind. Throws
// DriverError when Wine is missing or will not run it.
std::vector<std::string> prepareWine(const std::string &driverProcess);

}  // namespace pddll::host
