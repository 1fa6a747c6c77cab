// ptzdevice: a simulated PTZ device of this driver family. It reads the
// byte stream a host delivers (over TCP or a pseudo-terminal used as a
// serial port) the way such a device does, and reports each command and the
// head's state in a line.
#include "simulated_device/simulated_device.h"
#include "ptzdevice/pty_device.h"
#include "ptzdevice/stream_pump.h"
#include "ptzdevice/tcp_device.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <iostream>
#include <optional>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // could not listen or create the terminal
constexpr int kExitUsage = 2;   // the command line was not understood

constexpr const char *kDefaultAddress = "127.0.0.1";

const char *const kDescription =
    "ptzdevice: a simulated PTZ device that reads the command bytes of this driver family\n"
    "over TCP (--listen) or a pseudo-terminal used as a serial port (--pty).";

const char *const kFooter = R"(
Transports
  --listen [ADDRESS:]PORT  TCP; ADDRESS is an IP literal (default 127.0.0.1), PORT 0 picks a
                           free one. The first line is "listening on ADDRESS:PORT". One client
                           at a time: a second client's connection waits in the listen queue
                           (its bytes are read once the first client has gone). After a client
                           leaves the device listens for the next, keeping its state, unless --once.
  --pty                    a pseudo-terminal in raw mode; the first line is "pty PATH". Open PATH
                           as a serial port (set its line with termios) and write to it. Runs
                           until SIGINT or SIGTERM.
  Without either, --listen 127.0.0.1:4001.

Moves ("m-P.T.Z")
  --moves position   the three values are the new absolute pan, tilt and zoom (default)
  --moves speed      the values are speeds in units per second; the position follows over
                     time and all zero stops. Recalling a preset sets its position and stops.
  The last number of a move has no terminator: it ends at the next byte that is no digit,
  or when no byte follows for the idle gap (--idle-gap; default 5 ms, at --baud at least 30 byte times).

Report, one line per command on stdout, flushed
  text: goto 5 [67 6F 74 6F 2D 20 20 35 00] ok | pan 0 tilt 0 zoom 0 | presets 5 | aux - | commands 2 events 0 unreadable 0
        (with --moves speed also "| speed P T Z" after the position; a refused command shows
        its reason in place of "ok", e.g. "preset 9 not stored", "unknown aux function 3";
        bytes that are no command: "unreadable N bytes [..] not a command | ...")
  --json: {"command":"goto","args":[5],"bytes":"67 6F ...","ok":true,"note":"","pan":0,"tilt":0,
           "zoom":0,"speed":[0,0,0],"presets":[5],"aux":null,"commands":2,"events":0,"unreadable":0}
  Connections: "connected PEER" / "disconnected PEER", or {"connection":"open"|"closed","peer":"..."}.

Replies (--reply): "OK\r\n" for each command carried out, "ERR\r\n" for a refused command or a
run of unreadable bytes.

Exit status: 0 after SIGINT/SIGTERM (or a --once client leaving), 1 when the transport cannot
be set up, 2 for a bad command line.)";

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{kDescription};
    app.footer(kFooter);
    std::string listen;
    bool pty = false, once = false, json = false, reply = false;
    std::string moves = "position";
    unsigned baud = 0;
    std::optional<double> idleGapMs;
    auto *listenOption = app.add_option("--listen", listen, "[ADDRESS:]PORT to listen on (TCP)");
    app.add_flag("--pty", pty, "Read from a new pseudo-terminal instead (Linux)")->excludes(listenOption);
    app.add_flag("--once", once, "TCP: end when the first client leaves");
    app.add_flag("--json", json, "Report one JSON object per line");
    app.add_option("--moves", moves, "position (default) or speed")->check(CLI::IsMember({"position", "speed"}));
    app.add_option("--baud", baud, "Read no faster than a serial line at this rate (8N1)")
        ->check(CLI::Range(50u, 4000000u));
    app.add_option("--idle-gap", idleGapMs, "Milliseconds of quiet that end a move's last number")
        ->check(CLI::Range(0.1, 60000.0));
    app.add_flag("--reply", reply, "Answer each command: OK\\r\\n, or ERR\\r\\n");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "ptzdevice: " << e.what() << " (see ptzdevice --help)\n";
        return kExitUsage;
    }

    const ptzdevice::ReadPace pace = ptzdevice::paceForBaud(baud);
    pddll::device::DeviceOptions options;
    options.format = json ? pddll::device::ReportFormat::json : pddll::device::ReportFormat::text;
    options.moves = moves == "speed" ? pddll::device::MoveMode::speed : pddll::device::MoveMode::position;
    options.reply = reply;
    options.idleGap = std::max<pddll::device::Clock::duration>(pddll::device::StreamReader::kDefaultIdleGap,
                                                                pace.perByte * 30);
    if (idleGapMs) {
        options.idleGap = std::chrono::duration_cast<pddll::device::Clock::duration>(
            std::chrono::duration<double, std::milli>(*idleGapMs));
    }

    boost::asio::ip::tcp::endpoint endpoint;
    try {
        endpoint = ptzdevice::parseListenAddress(listen.empty() ? "4001" : listen, kDefaultAddress);
    } catch (const std::invalid_argument &e) {
        std::cerr << "ptzdevice: --listen: " << e.what() << " (see ptzdevice --help)\n";
        return kExitUsage;
    }

    std::signal(SIGPIPE, SIG_IGN);  // a client gone mid-reply is an ended stream, not the end of the device
    boost::asio::io_context io;
    boost::asio::signal_set stopSignals(io, SIGINT, SIGTERM);
    stopSignals.async_wait([&io](const boost::system::error_code &, int) { io.stop(); });

    pddll::device::SimulatedDevice device(options, std::cout);
    std::optional<ptzdevice::TcpDevice> tcp;
    std::optional<ptzdevice::PtyDevice> terminal;
    try {
        if (pty) {
            terminal.emplace(io, device, pace);
            std::cout << "pty " << terminal->path() << std::endl;
            terminal->start();
        } else {
            tcp.emplace(io, device, endpoint, pace, once);
            std::cout << "listening on " << ptzdevice::endpointText(tcp->local()) << std::endl;
            tcp->start();
        }
    } catch (const std::exception &e) {
        std::cerr << "ptzdevice: " << (pty ? "cannot create a pseudo-terminal: "
                                           : "cannot listen on " + ptzdevice::endpointText(endpoint) + ": ")
                  << e.what() << '\n';
        return kExitFailed;
    }
    io.run();
    return kExitOk;
}
