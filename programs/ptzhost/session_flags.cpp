#include "text/bytes_text.h"
#include "ptzhost/commands.h"
#include "loader/pe_image.h"
#if !defined(_WIN32)
#include "session/wine_launcher.h"
#endif

#include <algorithm>
#include <cmath>

namespace ptzhost {

pddll::host::SessionOptions sessionOptions(const SessionFlags &flags) {
    // A day at most: "inf" or "nan" would mean no deadline, or an instant one.
    if (!std::isfinite(flags.timeoutSeconds) || flags.timeoutSeconds <= 0 || flags.timeoutSeconds > 86400) {
        throw UsageError("--timeout must be a number of seconds above 0 and at most 86400");
    }
    pddll::host::SessionOptions options;
    options.inProcess = flags.inProcess;
    options.callTimeoutSeconds = flags.timeoutSeconds;
    if (!flags.launcher.empty()) {
        options.launcher = flags.launcher;
    } else if (!flags.driverProcess.empty()) {
        options.launcher = {flags.driverProcess};
    }
    options.underWine = flags.underWine;
    return options;
}

void prepareDriver(const std::string &driver, SessionFlags &flags) {
    using pddll::host::DriverError;
    pddll::host::PeFile file;
    try {
        file = pddll::host::readPeFile(driver);
    } catch (const pddll::host::PeFileError &) {
        return;  // loading it says why it cannot be read
    } catch (const pddll::host::PeFormatError &error) {
        throw DriverError("cannot load driver '" + driver + "': a damaged Windows DLL (" + error.what() + ")");
    }
    if (!file.isPe) return;
    const pddll::host::PeImage &image = file.image;
    if (!image.isDll) throw DriverError("'" + driver + "' is a Windows program, not a DLL");
    if (image.machine != pddll::host::PeMachine::i386) {
        throw DriverError("'" + driver + "' is an " + pddll::host::machineName(image.machineCode) +
                          " DLL; ptzhost runs 32-bit (i386) drivers");
    }
#if defined(_WIN32)
    (void)flags;  // loaded as any driver is
#else
    if (flags.inProcess) {
        throw UsageError("--in-process cannot load the Windows DLL '" + driver +
                         "' into ptzhost on Linux; without it, the driver runs under Wine");
    }
    flags.launcher = pddll::host::prepareWine(pddll::host::windowsDriverProcess(flags.driverProcess, driver));
    flags.underWine = true;
#endif
}

int finishSession(pddll::host::DriverSession &driver, std::ostream &out) {
    size_t total = 0;
    const std::string output = driver.output(total);
    const size_t left = driver.close();
    int status = kExitOk;
    if (total > 0) {
        out << "the driver wrote " << total << " bytes to its standard output or error (a driver prints nothing): \""
            << pddll::host::escaped(output.substr(0, 200)) << (output.size() > 200 ? "..." : "") << "\"\n";
        status = kExitFailed;
    }
    if (left > 0) {
        out << "the driver left " << left << " process" << (left == 1 ? "" : "es") << " behind; ptzhost ended them\n";
        status = kExitFailed;
    }
    return status;
}

}  // namespace ptzhost
