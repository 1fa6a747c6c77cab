// ptzhost: loads a PTZ driver of the pddll interface by path, and shows,
// drives and validates what it does. The driver runs in a driver process of
// its own, so that whatever it does, ptzhost reports it and goes on.
#include "text/bytes_text.h"
#include "ptzhost/commands.h"
#if defined(PTZHOST_CONSOLE)
#include "devices/bounds.h"
#include "ptzhost/serve_config.h"
#endif
#if !defined(_WIN32)
#include "ptzhost/end_signals.h"
#include "session/process_reaper.h"
#endif

#include <CLI/CLI.hpp>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>

#include <cstdio>
#else
#include <signal.h>
#endif

#include <iostream>
#include <memory>
#include <vector>

namespace {

#if defined(PTZHOST_ONVIF)
constexpr bool kWithOnvif = true;
#elif defined(PTZHOST_CONSOLE)
constexpr bool kWithOnvif = false;
#endif

// Splits "a,b" and repeated options alike into names.
std::vector<std::string> names(const std::vector<std::string> &values) {
    std::vector<std::string> out;
    for (const auto &value : values) {
        size_t start = 0;
        for (size_t comma; (comma = value.find(',', start)) != std::string::npos; start = comma + 1) {
            out.push_back(value.substr(start, comma - start));
        }
        out.push_back(value.substr(start));
    }
    return out;
}

void addSessionFlags(CLI::App *command, ptzhost::SessionFlags &flags, const char *timeoutText) {
    command->add_flag("--in-process", flags.inProcess, "Load the driver into ptzhost itself (for a debugger)");
    command->add_option("--timeout", flags.timeoutSeconds, timeoutText);
#if defined(_WIN32)
    command->add_option("--driver-process", flags.driverProcess,
                        "The driver process program (default: ptzhost-driver.exe beside ptzhost.exe, or "
                        "$PTZHOST_DRIVER_PROCESS)");
#else
    command->add_option("--driver-process", flags.driverProcess,
                        "The driver process program (default: ptzhost-driver beside ptzhost, or $PTZHOST_DRIVER_PROCESS; "
                        "for a Windows DLL, ptzhost-driver.exe beside ptzhost, or $PTZHOST_DRIVER_PROCESS_WIN32)");
#endif
}

// The status, unless standard output could not take what was written.
int flushed(int status) {
    std::cout.flush();
    if (!std::cout) {
        std::cerr << "ptzhost: cannot write to standard output\n";
        return ptzhost::kExitFailed;
    }
    return status;
}

int fail(int status, const std::string &message) {
    std::cout.flush();  // what was printed so far stays before the error
    std::cerr << "ptzhost: " << pddll::host::escaped(message) << '\n';
    return status;
}

}  // namespace

int main(int argc, char **argv) {
#if defined(_WIN32)
    // The same bytes as on every other system (lines end in \n alone): a
    // report, a --json document or an icon compares and parses alike.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#else
    // Before any thread starts: SIGINT, SIGTERM and SIGHUP end ptzhost
    // whatever a driver does to its threads.
    ptzhost::takeEndSignals();
#endif
#if defined(PTZHOST_CONSOLE)
    CLI::App app{"ptzhost: inspect, drive and validate a PTZ driver of the pddll interface"};
#else
    CLI::App app{"ptzhost: inspect, drive and validate a PTZ driver of the pddll interface\n"
                 "(this build has no browser console: no 'serve' command)"};
#endif
    app.set_version_flag("--version", "ptzhost " PDDLL_VERSION);
    // The same command line on every system: a driver's path may start
    // with '/', and /x is no option on Windows either.
    app.allow_windows_style_options(false);
    app.require_subcommand(1);

    ptzhost::InfoOptions info;
    auto *infoCommand = app.add_subcommand("info", "Show the model list, capabilities and icon");
    infoCommand->add_option("DRIVER", info.driver, "Path of the driver library")->required();
    infoCommand->add_flag("--raw", info.raw, "Print the capabilities document as it is");
    infoCommand->add_option("--icon-out", info.iconOut, "Write the icon to this PNG file");
    addSessionFlags(infoCommand, info.session, "Seconds a driver call may take (default 10)");

    ptzhost::RunOptions run;
    auto *runCommand = app.add_subcommand(
        "run", "Open an instance and run steps: goto N, store N, aux N, move P T Z, event NAME VALUE, exec CODE ARG");
    runCommand->add_option("DRIVER", run.driver, "Path of the driver library")->required();
    runCommand->add_option("STEP", run.steps, "Steps as words (a word with blanks is one whole step)");
    runCommand->add_option("-f,--script", run.script, "Read steps from a file, one a line ('-': standard input)");
    runCommand->add_option("--device", run.device,
                           "Deliver the bytes to a device: tcp:HOST:PORT or serial:PORT[:BAUD[:8N1]] (9600 8N1 by default)");
    runCommand->add_option("--write-timeout", run.writeTimeoutSeconds,
                           "Seconds a device may take to accept a command's bytes (default 3)");
    runCommand->add_option("--reply-wait", run.replyWaitSeconds,
                           "Seconds to wait after each step for bytes the device sends back (default 0.05)");
    addSessionFlags(runCommand, run.session, "Seconds a driver call may take (default 10)");

    // Golden transcripts, and two drivers compared.
    ptzhost::RecordOptions record;
    auto *recordCommand = app.add_subcommand(
        "record", "Run steps as run does and write a transcript: each step, its result and every callback's bytes");
    recordCommand->add_option("DRIVER", record.driver, "Path of the driver library")->required();
    recordCommand->add_option("STEP", record.steps, "Steps as words, as run takes them");
    recordCommand->add_option("-f,--script", record.script, "Read steps from a file, one a line ('-': standard input)");
    recordCommand->add_option("-o,--output", record.output, "Write the transcript to this file (default '-': standard output)");
    recordCommand->add_option("--init-value", record.initValue, "The initValue pddll_init is given (default 0)");
    addSessionFlags(recordCommand, record.session, "Seconds a driver call may take (default 10)");
    ptzhost::ReplayOptions replay;
    auto *replayCommand = app.add_subcommand(
        "replay", "Run a transcript against the driver and show the first difference of each step (exit 1 on any)");
    replayCommand->add_option("DRIVER", replay.driver, "Path of the driver library")->required();
    replayCommand->add_option("TRANSCRIPT", replay.transcript, "The transcript file (ptzhost record writes one)")->required();
    addSessionFlags(replayCommand, replay.session, "Seconds a driver call may take (default 10)");
    ptzhost::DiffOptions diff;
    auto *diffCommand = app.add_subcommand(
        "diff", "Run one corpus of calls through two drivers and report each difference of result or bytes (exit 1 on any)");
    diffCommand->add_option("A", diff.driverA, "Path of one driver library")->required();
    diffCommand->add_option("B", diff.driverB, "Path of the other (a Windows DLL's driver process: "
                                               "$PTZHOST_DRIVER_PROCESS_WIN32)")->required();
    diffCommand->add_option("--shown", diff.shown, "Differences shown in full; the rest are counted (default 50; 0: all)");
    addSessionFlags(diffCommand, diff.sessionA, "Seconds a driver call may take (default 10)");

#if defined(PTZHOST_CONSOLE)
    ptzhost::ServeOptions serve;
    auto *serveCommand = app.add_subcommand("serve", "Serve a console in the browser to operate the driver's devices");
    serveCommand->add_option("DRIVER", serve.driver, "Path of the driver library (required unless --config names one)");
    // Read before the flags, which then override what it says.
    std::string serveConfig;
    serveCommand->add_option("--config", serveConfig,
                             "A TOML file of the driver, the options below (by their names) and each device as a "
                             "[[device]]; the flags given override it (its --device flags replace its devices)");
    std::vector<std::string> serveDevices;
    auto *serveDevice = serveCommand->add_option("--device", serveDevices, "A device, as run's --device; repeat for more")
                            ->allow_extra_args(false);
    // Options of one device: each applies to the --device before it; given
    // before every --device, it is the default for the devices that follow.
    struct PerDevice {
        CLI::Option *option;
        std::vector<std::string> values;
        void (*set)(ptzhost::ServeDevice &, const std::string &);
    };
    std::vector<std::unique_ptr<PerDevice>> perDevice;
    const auto addPerDevice = [&](const char *name, const char *help, void (*set)(ptzhost::ServeDevice &, const std::string &)) {
        perDevice.push_back(std::make_unique<PerDevice>());
        PerDevice &added = *perDevice.back();
        added.set = set;
        added.option = serveCommand->add_option(name, added.values, help)->allow_extra_args(false);
        return added.option;
    };
    addPerDevice("--moves",
                 "speed (default) or position: what the device before it takes as a move's values "
                 "(as ptzdevice --moves); before any --device: the default for the devices after it",
                 [](ptzhost::ServeDevice &device, const std::string &value) { device.moves = value; })
        ->check(CLI::IsMember({"speed", "position"}));
    addPerDevice("--model",
                 "One of the driver's models for the device before it (default the first); its place in the "
                 "driver's model list is the instance's initValue",
                 [](ptzhost::ServeDevice &device, const std::string &value) { device.model = value; });
    addPerDevice("--name", "A display name for the device before it (\"Stage left\"), shown beside its id",
                 [](ptzhost::ServeDevice &device, const std::string &value) { device.name = value; });
    serveCommand->add_option("--state", serve.stateFile,
                             "Keep each device's parameters and presets in this file across restarts");
    serveCommand->add_option("--queue", serve.queueCapacity,
                             "Commands that may wait for one device (default 1024); more are refused with 503");
    serveCommand->add_option("--devices-per-driver-process", serve.devicesPerDriverProcess,
                             "Devices whose instances share one driver process (default 1: each its own); for "
                             "thousands of devices: a driver that crashes or hangs then fails every device of its process");
    serveCommand->add_option("--listen", serve.listen,
                             "Address to serve on (default 127.0.0.1:8080; port 0 picks one; 0.0.0.0:P or [::]:P: every "
                             "interface, reached by any of this machine's addresses)");
    serveCommand->add_option("--token-file", serve.tokenFile,
                             "Keep the console's token in this file (made 0600 when absent), the same across restarts");
    serveCommand->add_option("--host-name", serve.hostNames,
                             "A name this machine is reached by (cam-host.lan): a request's Host may give it; repeat for more")
        ->allow_extra_args(false);
    serveCommand->add_option("--write-timeout", serve.writeTimeoutSeconds,
                             "Seconds a device may take to accept a command's bytes (default 3)");
    serveCommand->add_option("--move-lease", serve.moveLeaseSeconds,
                             "Seconds a speed move lasts when its client names no lease and sends no newer move; then "
                             "the host stops the device (default 5; 0: until stopped). ONVIF's DefaultPTZTimeout")
        ->check(CLI::Range(0.0, double(pddll::host::devices::kLongestMoveLease.count())));
    serveCommand->add_option("--device-baud", serve.deviceBaud,
                             "For tcp: devices behind a serial line: its baud rate, to pace the bytes (0: none)");
#if defined(PTZHOST_ONVIF)
    auto *serveOnvif = serveCommand->add_option("--onvif", serve.onvif.listen,
                             "Also be an ONVIF device on [ADDRESS:]PORT (a bare port: 127.0.0.1; port 0 picks one)");
    const auto notEmpty = [](const std::string &text) { return text.empty() ? std::string("an empty text") : std::string(); };
    serveCommand->add_option("--onvif-user-file", serve.onvif.userFile,
                             "File of one line user:password for ONVIF clients (default: user admin, a random password printed once)")
        ->check(notEmpty)
        ->needs(serveOnvif);
    serveCommand->add_option("--onvif-velocity-scale", serve.onvif.velocityScale,
                             "A move's speed for ONVIF's full speed 1 (default 100)")
        ->needs(serveOnvif);
    serveCommand->add_option("--onvif-position-scale", serve.onvif.positionScale,
                             "A move's position for ONVIF's position 1 (default 100)")
        ->needs(serveOnvif);
    serveCommand->add_flag("--onvif-discovery", serve.onvif.discovery,
                           "Answer WS-Discovery probes on UDP 3702 (Hello at start, Bye at end)")
        ->needs(serveOnvif);
    serveCommand->add_option("--onvif-clock-window", serve.onvif.clockWindowSeconds,
                             "Seconds a signed request's Created time may be from this host's clock (default 300)")
        ->check(CLI::Range(1u, 86400u))
        ->needs(serveOnvif);
    serveCommand->add_option("--onvif-location", serve.onvif.location,
                             "The location scope ONVIF clients see (default: this host's name)")
        ->check(notEmpty)
        ->needs(serveOnvif);
    // Each applies to the --device before it.
    std::vector<std::string> serveStreams, serveSnapshots, serveVideos;
    std::vector<int32_t> serveHomes;
    auto *serveStream = serveCommand->add_option("--stream", serveStreams,
                             "Where the camera of the --device before it streams (rtsp://...): its ONVIF profile's video")
                            ->allow_extra_args(false)->needs(serveOnvif);
    auto *serveSnapshot = serveCommand->add_option("--snapshot", serveSnapshots,
                             "That camera's snapshot (http://...)")->allow_extra_args(false)->needs(serveStream);
    auto *serveVideo = serveCommand->add_option("--video", serveVideos,
                             "That stream's WIDTHxHEIGHT@FPS (default: as read from the stream at start, else 1920x1080@25; H264)")->allow_extra_args(false)->needs(serveStream);
    auto *serveHome = serveCommand->add_option("--home-preset", serveHomes,
                             "The preset that is the --device before it's ONVIF home position")->allow_extra_args(false)->needs(serveOnvif);
#endif
    addSessionFlags(serveCommand, serve.session, "Seconds a driver call may take (default 10)");
#endif

    ptzhost::CheckOptions check;
    std::vector<std::string> only, skip;
    auto *checkCommand = app.add_subcommand("check", "Validate the interface contract");
    checkCommand->add_option("DRIVER", check.driver, "Path of the driver library");
    checkCommand->add_flag("--list", check.list, "Name the checks and stop");
    checkCommand->add_flag("--json", check.json, "Report as JSON");
    // One value per occurrence, so that the DRIVER after them stays the driver.
    checkCommand->add_option("--only", only, "Run only these checks (comma-separated or repeated)")->allow_extra_args(false);
    checkCommand->add_option("--skip", skip, "Skip these checks (comma-separated or repeated)")->allow_extra_args(false);
    addSessionFlags(checkCommand, check.session, "Seconds a check may take (default 10)");

    ptzhost::LintOptions lint;
    auto *lintCommand = app.add_subcommand("lint", "Check a capabilities document file, naming each problem's line");
    lintCommand->add_option("FILE", lint.file, "The capabilities document, as written (capabilities.xml)")->required();

    ptzhost::NewOptions project;
    std::vector<std::string> models;
    auto *newCommand = app.add_subcommand("new", "Write a driver project to start from: CMake, source, document, icon");
    newCommand->add_option("DIR", project.directory, "A new or empty folder for the project")->required();
    newCommand->add_option("--name", project.name, "The driver's name, a C identifier (default: DIR's name)");
    newCommand->add_option("--models", models, "Model names, comma-separated (default: the name)")
        ->allow_extra_args(false);
    newCommand->add_option("--capabilities", project.capabilities, "A capabilities document to start from");
    newCommand->add_option("--icon", project.icon, "A 16x16 PNG icon to start from");

    try {
#if defined(PTZHOST_CONSOLE)
        // serve's --config first, so that the flags override what it says.
        int serveAt = 1;
        while (serveAt < argc && std::string(argv[serveAt]) != "serve") ++serveAt;
        for (int at = serveAt + 1; at < argc; ++at) {
            const std::string word = argv[at];
            if (word == "--config" && at + 1 < argc) serveConfig = argv[at + 1];
            if (word.rfind("--config=", 0) == 0) serveConfig = word.substr(9);
        }
        if (!serveConfig.empty()) {
            const std::string given = serveConfig;
            ptzhost::readServeConfig(given, serve, std::cerr, kWithOnvif);
        }
#endif
        app.parse(argc, argv);
    } catch (const ptzhost::UsageError &e) {
        return fail(ptzhost::kExitUsage, e.what());
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "ptzhost: " << e.what() << " (see ptzhost --help)\n";
        return ptzhost::kExitUsage;
    }

#if !defined(_WIN32)
    // A driver process that dies must not take ptzhost with it through a
    // pipe; and whatever a driver starts, ptzhost ends. (On Windows a broken
    // pipe is an error code, and each driver process's job object ends what
    // it started.)
    signal(SIGPIPE, SIG_IGN);
#endif
    try {
        // Wine, for a Windows driver, is readied before the sweep begins.
        if (*newCommand) {
            project.models = names(models);
            return flushed(ptzhost::newProject(project, std::cout));
        }
        if (*lintCommand) return flushed(ptzhost::lint(lint, std::cout));
        if (*infoCommand) ptzhost::prepareDriver(info.driver, info.session);
        if (*runCommand) ptzhost::prepareDriver(run.driver, run.session);
        if (*recordCommand) ptzhost::prepareDriver(record.driver, record.session);
        if (*replayCommand) ptzhost::prepareDriver(replay.driver, replay.session);
        if (*diffCommand) {
            diff.sessionB = diff.sessionA;
            ptzhost::prepareDriver(diff.driverA, diff.sessionA);
            ptzhost::prepareDriver(diff.driverB, diff.sessionB);
        }
#if defined(PTZHOST_CONSOLE)
        if (*serveCommand) {
            if (serve.driver.empty()) throw ptzhost::UsageError("serve takes DRIVER, or a --config that names its driver");
            ptzhost::prepareDriver(serve.driver, serve.session);
        }
#endif
        if (*checkCommand && !check.list && !check.driver.empty()) ptzhost::prepareDriver(check.driver, check.session);
#if !defined(_WIN32)
        pddll::host::sweepOrphans();
#endif
        if (*infoCommand) return flushed(ptzhost::info(info, std::cout));
        if (*runCommand) return flushed(ptzhost::run(run, std::cout));
        if (*recordCommand) return flushed(ptzhost::record(record, std::cout));
        if (*replayCommand) return flushed(ptzhost::replay(replay, std::cout));
        if (*diffCommand) return flushed(ptzhost::diff(diff, std::cout));
#if defined(PTZHOST_CONSOLE)
        if (*serveCommand) {
            ptzhost::ServeDevice defaults;
            size_t nextDevice = 0;
            std::vector<size_t> next(perDevice.size(), 0);
#if defined(PTZHOST_ONVIF)
            size_t nextStream = 0, nextSnapshot = 0, nextVideo = 0, nextHome = 0;
#endif
            // The flags' devices take the place of the file's.
            if (serveDevice->count() > 0) serve.devices.clear();
            for (const CLI::Option *option : serveCommand->parse_order()) {
                if (option == serveDevice) {
                    ptzhost::ServeDevice device = defaults;
                    device.uri = serveDevices.at(nextDevice++);
                    serve.devices.push_back(std::move(device));
                    continue;
                }
                for (size_t i = 0; i < perDevice.size(); ++i) {
                    if (option != perDevice[i]->option) continue;
                    perDevice[i]->set(nextDevice == 0 ? defaults : serve.devices.back(),
                                      perDevice[i]->values.at(next[i]++));
                }
#if defined(PTZHOST_ONVIF)
                const auto ofDevice = [&](const char *flag) -> ptzhost::ServeDevice & {
                    if (nextDevice == 0) throw ptzhost::UsageError(std::string(flag) + " follows the --device it is for");
                    return serve.devices.back();
                };
                if (option == serveStream) ofDevice("--stream").stream = serveStreams.at(nextStream++);
                if (option == serveSnapshot) ofDevice("--snapshot").snapshot = serveSnapshots.at(nextSnapshot++);
                if (option == serveVideo) ofDevice("--video").video = serveVideos.at(nextVideo++);
                if (option == serveHome) ofDevice("--home-preset").homePreset = serveHomes.at(nextHome++);
#endif
            }
            serve.logOnly = defaults;
#if defined(PTZHOST_ONVIF)
            serve.onvif.enabled = serve.onvif.enabled || serveOnvif->count() > 0;
#endif
            return flushed(ptzhost::serve(serve, std::cout));
        }
#endif
        check.only = names(only);
        check.skip = names(skip);
        return flushed(ptzhost::check(check, std::cout));
    } catch (const ptzhost::UsageError &e) {
        return fail(ptzhost::kExitUsage, e.what());
    } catch (const pddll::host::DriverError &e) {
        return fail(ptzhost::kExitFailed, e.what());
    } catch (const pddll::host::DriverFault &e) {
        return fail(ptzhost::kExitFailed, e.what());
    }
}
