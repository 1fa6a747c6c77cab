// ptzdevice: a simulated PTZ device. It reads the byte stream a host delivers
// (over TCP or a pseudo-terminal used as a serial port) either as a device of
// this driver family does, reporting each command and the head's state, or
// (--frames) as frames of any protocol, answered from a replies file.
#include "session/move_mode.h"
#include "simulated_device/frame_device.h"
#include "simulated_device/simulated_device.h"
#include "ptzdevice/pty_device.h"
#include "ptzdevice/stream_pump.h"
#include "ptzdevice/tcp_device.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>

namespace {

constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;  // could not listen or create the terminal
constexpr int kExitUsage = 2;   // the command line was not understood

constexpr const char *kDefaultAddress = "127.0.0.1";

const char *const kDescription =
    "ptzdevice: a simulated PTZ device that reads the command bytes of this driver family,\n"
    "or (--frames) the frames of any protocol, over TCP (--listen) or a pseudo-terminal used\n"
    "as a serial port (--pty).";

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
  --moves speed      (default) the values are speeds in units per second; the position
                     follows over time and all zero stops. Recalling a preset sets its
                     position and stops.
  --moves position   the three values are the new absolute pan, tilt and zoom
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

Frames of any protocol (--frames), cut by any of these rules together:
  --frame-end SET     a byte of SET is the last byte of its frame (e.g. FF)
  --frame-start SET   a byte of SET opens a frame (e.g. 80-8F); bytes before one are "unframed"
  --frame-length N    a frame is N bytes, counted from its start byte if --frame-start is given
  --idle-gap MS       quiet this long ends whatever has come. With no other rule the gap alone
                      cuts (default 5 ms, at --baud at least 30 byte times); with one, the gap
                      cuts only when given, and a frame short of its end waits for it.
  SET is a byte or a range in hex, or a list of them: FF, 80-8F, 80-8F,A0. A frame of 1024
  bytes with no end is cut there. Each frame is reported with what cut it: end, length, start
  (the next frame's start byte came), gap, close (the stream ended), limit.
  text:   frame 5 bytes [81 01 06 01 FF] cut by end | rule line 2 reply [90 41 FF] | frames 1 unframed bytes 0
  --json: {"frame":"81 01 06 01 FF","length":5,"cut":"end","rule":2,"reply":"90 41 FF","delay_ms":0,
           "frames":1,"unframed_bytes":0}     (no rule matched: "rule":null,"reply":null)
  --replies FILE answers frames; one rule a line, the first whose pattern matches a whole frame
  answers it, a frame no rule matches gets no answer:
      # a comment; blank lines are skipped
      8? 01 04 07 ?? FF  =>  90 41 FF            pattern bytes in hex; ?? any byte, 8? any low digit
      8? 09 04 47 FF     =>  90 50 00 00 FF  delay 20      answer 20 ms after the frame (0..60000)
      8? * FF            =>  90 60 02 FF         * any run of bytes (none included)
      88 30 01 FF        =>  -                   matched, no answer
      "GO" ?? 0D         =>  "OK" 0D 0A          a quoted text is its own bytes (\r \n \t \0 \\ \" \xHH)
  A frame or reply of ASCII text shows it quoted beside the hex ("frame_text", "reply_text" in JSON).
  A line that is not understood stops ptzdevice with "ptzdevice: FILE: line N: ..." (exit 2).

Exit status: 0 after SIGINT/SIGTERM (or a --once client leaving), 1 when the transport cannot
be set up, 2 for a bad command line or replies file.)";

// The frame rules of the command line; throws std::invalid_argument naming the option.
pddll::device::FrameRules frameRules(const std::string &end, const std::string &start, std::optional<size_t> length,
                                     std::optional<pddll::device::Clock::duration> idleGap,
                                     pddll::device::Clock::duration defaultGap) {
    pddll::device::FrameRules rules;
    auto byteSet = [](const std::string &text, const char *option) {
        try {
            return pddll::device::ByteSet::parse(text);
        } catch (const std::invalid_argument &e) {
            throw std::invalid_argument(std::string(option) + ": " + e.what());
        }
    };
    if (!end.empty()) rules.end = byteSet(end, "--frame-end");
    if (!start.empty()) rules.start = byteSet(start, "--frame-start");
    if (length) {
        if (*length == 0 || *length > pddll::device::FrameReader::kMaxFrameBytes) {
            throw std::invalid_argument("--frame-length: " + std::to_string(*length) + " is not from 1 to " +
                                        std::to_string(pddll::device::FrameReader::kMaxFrameBytes));
        }
        rules.length = length;
    }
    rules.idleGap = idleGap;
    if (!rules.idleGap && rules.cutsOnlyByGap()) rules.idleGap = defaultGap;
    return rules;
}

// The replies file read whole; throws std::runtime_error naming the file (and line).
pddll::device::ReplyTable replyTable(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) throw std::runtime_error(path + ": cannot be read");
    std::ostringstream text;
    text << file.rdbuf();
    try {
        return pddll::device::ReplyTable::parse(text.str());
    } catch (const pddll::device::ReplyFileError &e) {
        throw std::runtime_error(path + ": " + e.what());
    }
}

}  // namespace

int main(int argc, char **argv) {
    CLI::App app{kDescription};
    app.footer(kFooter);
    std::string listen;
    bool pty = false, once = false, json = false, reply = false;
    std::string moves = pddll::host::moveModeName(pddll::host::kDefaultMoveMode);
    unsigned baud = 0;
    std::optional<double> idleGapMs;
    auto *listenOption = app.add_option("--listen", listen, "[ADDRESS:]PORT to listen on (TCP)");
    app.add_flag("--pty", pty, "Read from a new pseudo-terminal instead (Linux)")->excludes(listenOption);
    app.add_flag("--once", once, "TCP: end when the first client leaves");
    app.add_flag("--json", json, "Report one JSON object per line");
    app.add_option("--moves", moves, "speed (default) or position")
        ->check(CLI::Validator(
            [](std::string &name) {
                return pddll::host::moveModeNamed(name) ? std::string() : "speed or position, not '" + name + "'";
            },
            "speed|position"));
    app.add_option("--baud", baud, "Read no faster than a serial line at this rate (8N1)")
        ->check(CLI::Range(50u, 4000000u));
    app.add_option("--idle-gap", idleGapMs, "Milliseconds of quiet that end a move's last number, or a frame")
        ->check(CLI::Range(0.1, 60000.0));
    auto *replyOption = app.add_flag("--reply", reply, "Answer each command: OK\\r\\n, or ERR\\r\\n");
    bool frames = false;
    std::string frameEnd, frameStart, repliesPath;
    std::optional<size_t> frameLength;
    auto *framesOption = app.add_flag("--frames", frames, "Read frames of any protocol (see Frames below)");
    auto *endOption = app.add_option("--frame-end", frameEnd, "Frames: a byte of SET ends a frame (FF, 80-8F, ...)");
    auto *startOption = app.add_option("--frame-start", frameStart, "Frames: a byte of SET opens a frame");
    auto *lengthOption = app.add_option("--frame-length", frameLength, "Frames: a frame is N bytes");
    auto *repliesOption = app.add_option("--replies", repliesPath, "Frames: answer them from the rules of FILE");
    for (auto *frameOption : {endOption, startOption, lengthOption, repliesOption}) frameOption->needs(framesOption);
    framesOption->excludes(replyOption);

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
    options.moves = *pddll::host::moveModeNamed(moves);  // checked by the option
    options.reply = reply;
    options.idleGap = std::max<pddll::device::Clock::duration>(pddll::device::StreamReader::kDefaultIdleGap,
                                                                pace.perByte * 30);
    if (idleGapMs) {
        options.idleGap = std::chrono::duration_cast<pddll::device::Clock::duration>(
            std::chrono::duration<double, std::milli>(*idleGapMs));
    }

    if (frames && app.count("--moves") > 0) {
        std::cerr << "ptzdevice: --moves reads this driver family's commands; with --frames there are none "
                     "(see ptzdevice --help)\n";
        return kExitUsage;
    }
    std::unique_ptr<pddll::device::StreamDevice> device;
    if (frames) {
        try {
            const auto gap = idleGapMs ? std::optional(options.idleGap) : std::nullopt;
            device = std::make_unique<pddll::device::FrameDevice>(
                frameRules(frameEnd, frameStart, frameLength, gap, options.idleGap),
                repliesPath.empty() ? pddll::device::ReplyTable{} : replyTable(repliesPath), options.format,
                std::cout);
        } catch (const std::exception &e) {
            std::cerr << "ptzdevice: " << e.what() << '\n';
            return kExitUsage;
        }
    } else {
        device = std::make_unique<pddll::device::SimulatedDevice>(options, std::cout);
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

    std::optional<ptzdevice::TcpDevice> tcp;
    std::optional<ptzdevice::PtyDevice> terminal;
    try {
        if (pty) {
            terminal.emplace(io, *device, pace);
            std::cout << "pty " << terminal->path() << std::endl;
            terminal->start();
        } else {
            tcp.emplace(io, *device, endpoint, pace, once);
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
