// The commands of ptzhost. Each returns the process exit status.
#pragma once

#include "session/driver_session.h"

#include <ostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace ptzhost {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // a check failed, or the driver could not be used
inline constexpr int kExitUsage = 2;   // the command line or a step was not understood
inline constexpr int kExitNoDevice = 3;       // the device could not be opened or connected
inline constexpr int kExitLinkLost = 4;       // the device closed, reset or failed the link mid-session
inline constexpr int kExitDeviceStalled = 5;  // the device stopped reading: a write timed out

// Bad input from the user: reported in one line, exit status 2.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How every command runs the driver.
struct SessionFlags {
    bool inProcess = false;       // in ptzhost itself, for a debugger
    double timeoutSeconds = 10;   // a call may take (check: a whole check)
    std::string driverProcess;    // the driver process program, if not the one beside ptzhost
    // Chosen for the driver file by prepareDriver(): its driver process's
    // command line, and whether that runs under Wine.
    std::vector<std::string> launcher;
    bool underWine = false;
};

// Looks at the driver file before any session: on Linux a 32-bit Windows
// DLL is run by the Windows driver process under Wine (readied here); on
// Windows it is loaded by the driver process directly, as any driver is.
// Throws DriverError for a DLL of another architecture or a damaged one,
// UsageError (Linux) for a Windows DLL with --in-process. Call it before
// the orphan sweep starts (see prepareWine).
void prepareDriver(const std::string &driver, SessionFlags &flags);

// Validated options for a driver session; throws UsageError.
pddll::host::SessionOptions sessionOptions(const SessionFlags &flags);

// Ends the session and reports what the driver did besides its calls
// (printed, or left processes behind); kExitFailed when it did.
int finishSession(pddll::host::DriverSession &driver, std::ostream &out);

struct InfoOptions {
    std::string driver;
    bool raw = false;      // print the capabilities document, and nothing else
    std::string iconOut;   // write the icon's bytes to this file
    SessionFlags session;
};
int info(const InfoOptions &options, std::ostream &out);

struct RunOptions {
    std::string driver;
    std::vector<std::string> steps;  // as words
    std::string script;              // a file of steps, or "-" for standard input
    std::string device;              // tcp:HOST:PORT or serial:PORT[:BAUD[:8N1]]; none: bytes are only shown
    double writeTimeoutSeconds = 3;  // a device that takes no bytes for this long has stopped reading
    double replyWaitSeconds = 0.05;  // how long to wait after each step for bytes the device sends back
    SessionFlags session;
};
int run(const RunOptions &options, std::ostream &out);

// record: runs steps as run does and writes what they did as a transcript.
struct RecordOptions {
    std::string driver;
    std::vector<std::string> steps;  // as words
    std::string script;              // a file of steps, or "-" for standard input
    std::string output = "-";        // the transcript's file, or "-" for standard output
    int64_t initValue = 0;
    SessionFlags session;
};
int record(const RecordOptions &options, std::ostream &out);

// replay: runs a transcript; kExitFailed at the first step that differs.
struct ReplayOptions {
    std::string driver;
    std::string transcript;
    SessionFlags session;
};
int replay(const ReplayOptions &options, std::ostream &out);

// diff: one corpus of calls through two drivers, each difference reported.
struct DiffOptions {
    std::string driverA, driverB;
    size_t shown = 50;  // differences reported in full; 0: all
    SessionFlags sessionA, sessionB;
};
int diff(const DiffOptions &options, std::ostream &out);

struct ServeDevice {
    std::string uri;     // as run's --device
    std::string moves;   // what its moves' values are: speed or position; empty: the one default
    std::string model;   // one of the driver's models; empty: the first
    std::string name;    // its display name; empty: none
    // For ONVIF: where its camera streams, and its home position.
    std::string stream;             // --stream rtsp://...; empty: a PTZ-only profile
    std::string snapshot;           // --snapshot http://...
    std::string video;              // --video WIDTHxHEIGHT@FPS; empty: 1920x1080@25
    std::optional<int32_t> homePreset;  // --home-preset N
};

struct ServeOnvif {
    bool enabled = false;  // --onvif was given
    std::string listen;    // [ADDRESS:]PORT
    std::string userFile;  // one line user:password; empty: admin and a random password
    double velocityScale = 100;  // a move's speed for ONVIF's speed 1
    double positionScale = 100;  // a move's position for ONVIF's position 1
    bool discovery = false;      // --onvif-discovery: WS-Discovery on UDP 3702
    std::string location;        // --onvif-location: the location scope (default: the host's name)
    unsigned clockWindowSeconds = 300;  // --onvif-clock-window: how far a UsernameToken's Created may be from now
};

struct ServeOptions {
    std::string driver;
    std::vector<ServeDevice> devices;  // none: one device whose bytes only go to the log
    ServeDevice logOnly;               // that device's options (its uri stays empty)
    std::string stateFile;             // where parameters and presets are kept; empty: nowhere
    size_t queueCapacity = 1024;       // commands that may wait for one device
    size_t devicesPerDriverProcess = 1;  // devices whose instances share one driver process
    std::string listen = "127.0.0.1:8080";
    std::string tokenFile;               // the console's token kept here; empty: a fresh one each start
    std::vector<std::string> hostNames;  // names besides the listen address that a request's Host may give
    double writeTimeoutSeconds = 3;
    unsigned deviceBaud = 0;           // tcp: devices behind a serial line of this rate: pace to it
    double moveLeaseSeconds = 5;       // a speed move's lease when its client names none; 0: until stopped
    ServeOnvif onvif;
    SessionFlags session;
};
int serve(const ServeOptions &options, std::ostream &out);

struct CheckOptions {
    std::string driver;
    bool list = false;
    bool json = false;
    std::vector<std::string> only, skip;
    SessionFlags session;
};
int check(const CheckOptions &options, std::ostream &out);

// The capabilities document as its author writes it (the file
// pddll_add_driver embeds), read with that file's own line numbers under
// the rules the capabilities check holds the embedded document to.
struct LintOptions {
    std::string file;
};
int lint(const LintOptions &options, std::ostream &out);

struct NewOptions {
    std::string directory;            // new, or empty
    std::string name;                 // the driver's target and file name; default: the folder's name
    std::vector<std::string> models;  // default: the name
    std::string capabilities;         // a document to start from instead of the small default one
    std::string icon;                 // a 16x16 PNG to start from
};
// Writes a driver project into `directory`; never replaces a file. Throws
// UsageError for a bad name, model, document, icon or a folder in use.
int newProject(const NewOptions &options, std::ostream &out);

}  // namespace ptzhost
