// One `ptzhost serve`'s ONVIF endpoint under a client's paced stream of
// WS-Security UsernameToken (PasswordDigest) signed requests for minutes:
// GetPresets, ContinuousMove, Stop, GotoPreset of a stored preset and
// GetStatus over a few kept-alive connections, each request at its time
// (open loop: a late one is sent at once, its latency counted from when it
// was due). Beside it, once a second, a request already answered is sent
// again byte for byte (the same Nonce and Created), from the client's own
// address and from another one, and must be refused as a replay; and a
// second client on another source address (127.0.0.2: the endpoint keeps
// tokens per remote address) floods fresh tokens as fast as it can. Every
// answer is read as SOAP: the operation's response, or a fault counted by
// its kind. Reports, per window (a minute by default), requests due and
// answered, answers/s, p50/p99/max latency, refusals and lost requests, the
// flood's rate and refusals, and serve's CPU and memory; then the totals, the
// replays' outcomes, and the GotoPresets the devices read against those
// answered. A program run by hand (README.md), not a test.
//
//   onvif_load [--rate 1000] [--seconds 600] [--devices 4] [--connections 4]
//              [--flood yes] [--flood-connections 4] [--flood-from 127.0.0.2]
//              [--replays-per-second 1] [--window 60] [--ptzhost PATH] [--driver PATH]
#include "serve_harness.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <pugixml.hpp>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pddll::bench;
using pddll::device::Command;
using pddll::device::CommandKind;
using SystemClock = std::chrono::system_clock;

// Filled by parse and held const in main, so the threads read it without a lock. The defaults come
// to 1000 x 600 = 600000 signed requests, reported in ten rows of 60 s.
struct Options {
    double rate = 1000;  // the client's fresh signed requests a second
    double seconds = 600;
    std::size_t devices = 4;
    std::size_t connections = 4;  // the client's kept-alive connections
    bool flood = true;
    std::size_t floodConnections = 4;
    std::string floodFrom = "127.0.0.2";
    double replaysPerSecond = 1;
    double window = 60;  // seconds a row of the table covers
    std::string ptzhost = PTZHOST_PATH;
    std::string driver = PDDLL_DRIVER_PATH;
};

constexpr const char *kUser = "bench";
constexpr const char *kPtzPath = "/onvif/ptz_service";
// One list serves three uses that must agree: main stores these through SetPreset, operationBody
// names them in GotoPreset, and holdsStoredPresets looks for them in each GetPresets answer.
// operationBody picks between them with % 2, so a change in their number must be made there too.
constexpr int kStoredPresets[] = {3, 4};  // stored through ONVIF before the load (the driver refuses 2)

bool yes(const std::string &value) { return value == "yes" || value == "1" || value == "true"; }

Options parse(int argc, char **argv) {
    Options options;
    // argc counts the program's name, so complete name and value pairs make it odd: "--rate 500"
    // gives 3. An even argc means a name without its value.
    if (argc % 2 == 0) die("options come in pairs: --rate 1000 --seconds 600 --devices 4 --flood yes");
    // Of a name given twice the later value stands. A value that std::stod or std::stoul cannot
    // read throws, and nothing here catches it.
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string name = argv[i], value = argv[i + 1];
        if (name == "--rate") options.rate = std::stod(value);
        else if (name == "--seconds") options.seconds = std::stod(value);
        else if (name == "--devices") options.devices = std::stoul(value);
        else if (name == "--connections") options.connections = std::stoul(value);
        else if (name == "--flood") options.flood = yes(value);
        else if (name == "--flood-connections") options.floodConnections = std::stoul(value);
        else if (name == "--flood-from") options.floodFrom = value;
        else if (name == "--replays-per-second") options.replaysPerSecond = std::stod(value);
        else if (name == "--window") options.window = std::stod(value);
        else if (name == "--ptzhost") options.ptzhost = value;
        else if (name == "--driver") options.driver = value;
        else die("unknown option " + name);
    }
    // A row is printed one second after its window ends, so a full window has to outlast that
    // second for the next sample to be taken on time. A rate of 0 replays is allowed and switches
    // them off; 0 flood connections is refused even with --flood no.
    if (options.rate <= 0 || options.seconds <= 0 || options.devices == 0 || options.connections == 0 ||
        options.floodConnections == 0 || options.window < 2 || options.replaysPerSecond < 0) {
        die("rate, seconds, devices and connections must be positive, the window at least 2 s");
    }
    if (options.floodFrom.rfind("127.", 0) != 0) die("--flood-from takes a loopback address (127.x.y.z)");
    return options;
}

// ------------------------------------------------------------ signing
// Raw bytes as Base64, with OpenSSL as the endpoint reads them.
std::string base64(const unsigned char *bytes, std::size_t size) {
    // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a NUL, hence
    // the + 1. A 16-byte nonce needs 4 * 6 + 1 = 25 bytes here, and the returned length of 24 then
    // cuts the NUL off.
    std::string text(4 * ((size + 2) / 3) + 1, '\0');
    text.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char *>(text.data()), bytes, static_cast<int>(size))));
    return text;
}

// "2026-12-25T07:15:02.123Z": now, to the millisecond.
std::string createdNow() {
    const auto now = SystemClock::now();
    const std::time_t seconds = SystemClock::to_time_t(now);
    const long millis = static_cast<long>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    // gmtime_r fills this caller's own tm. Plain gmtime shares one static buffer, and the client
    // and flood threads all sign at the same time.
    std::tm broken{};
    gmtime_r(&seconds, &broken);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", broken.tm_year + 1900, broken.tm_mon + 1,
                  broken.tm_mday, broken.tm_hour, broken.tm_min, broken.tm_sec, millis);
    return text;
}

// A SOAP 1.2 envelope around `operation`, signed with a fresh token:
// Password = Base64(SHA-1(nonce + created + password)), 16 random bytes of nonce.
std::string signedEnvelope(const std::string &operation, const std::string &password) {
    // A fresh nonce for every call makes each envelope a first use of its token. Only the replay
    // thread sends an envelope a second time.
    unsigned char nonce[16];
    if (RAND_bytes(nonce, sizeof nonce) != 1) die("cannot read OpenSSL's random generator");
    // Taken once and used twice, in the digest's input and in wsu:Created. A second call to the
    // clock could differ by a millisecond, and the digest would no longer match the text sent.
    const std::string created = createdNow();
    // The digest covers the nonce's raw bytes, not the Base64 text that goes into the envelope.
    // The explicit length matters because the random bytes may include a zero.
    std::string input(reinterpret_cast<const char *>(nonce), sizeof nonce);
    input += created;
    input += password;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(input.data(), input.size(), digest, &length, EVP_sha1(), nullptr) != 1) die("OpenSSL cannot compute SHA-1");
    // The operation is pasted in as it is, without escaping, so callers must pass well-formed XML.
    // It uses the prefixes tptz and tt, which are declared on the Envelope here. The password
    // itself is never in the text, only its digest.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
           "<s:Envelope xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tptz=\"http://www.onvif.org/ver20/ptz/wsdl\" "
           "xmlns:tt=\"http://www.onvif.org/ver10/schema\"><s:Header>"
           "<wsse:Security s:mustUnderstand=\"1\" "
           "xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd\" "
           "xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd\">"
           "<wsse:UsernameToken><wsse:Username>" + std::string(kUser) + "</wsse:Username>"
           "<wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">" +
           base64(digest, length) + "</wsse:Password>"
           "<wsse:Nonce EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary\">" +
           base64(nonce, sizeof nonce) + "</wsse:Nonce><wsu:Created>" + created +
           "</wsu:Created></wsse:UsernameToken></wsse:Security></s:Header><s:Body>" + operation + "</s:Body></s:Envelope>";
}

const std::string kSoapHeaders = "Content-Type: application/soap+xml; charset=utf-8\r\n";

// ------------------------------------------------------------ the operations
enum class Op { getPresets, continuousMove, stop, gotoPreset, getStatus };
// These names do double duty: readOperation adds "Response" to get the element it expects, and the
// ledger's maps are keyed by them. The final lookup of "GotoPreset" in main depends on that
// spelling.
const char *opName(Op op) {
    switch (op) {
    case Op::getPresets: return "GetPresets";
    case Op::continuousMove: return "ContinuousMove";
    case Op::stop: return "Stop";
    case Op::gotoPreset: return "GotoPreset";
    case Op::getStatus: return "GetStatus";
    }
    return "?";
}

// The j-th request's operation: of every 20, 5 GetPresets, 5 ContinuousMove,
// 4 Stop, 3 GotoPreset, 3 GetStatus (GetPresets instead when not answered).
Op opOf(std::uint64_t j, bool withStatus) {
    static constexpr Op kMix[20] = {Op::getPresets, Op::continuousMove, Op::stop,      Op::gotoPreset,     Op::getStatus,
                                    Op::continuousMove, Op::getPresets, Op::stop,      Op::continuousMove, Op::gotoPreset,
                                    Op::getPresets, Op::getStatus,      Op::continuousMove, Op::stop,      Op::getPresets,
                                    Op::gotoPreset, Op::continuousMove, Op::getStatus, Op::stop,           Op::getPresets};
    // The mix depends on j alone, so every run with the same options sends the same sequence. j =
    // 44 gives 44 % 20 = 4, a GetStatus, or a GetPresets when the endpoint does not answer
    // GetStatus.
    const Op op = kMix[j % 20];
    return op == Op::getStatus && !withStatus ? Op::getPresets : op;
}

// Builds the unsigned body for request j. Devices are counted from 0 here and profiles from 1, so
// device 0 is profile_1. j only varies the speeds, the Timeout and the preset.
std::string operationBody(Op op, std::size_t device, std::uint64_t j) {
    const std::string profile = "<tptz:ProfileToken>profile_" + std::to_string(device + 1) + "</tptz:ProfileToken>";
    switch (op) {
    case Op::getPresets: return "<tptz:GetPresets>" + profile + "</tptz:GetPresets>";
    case Op::continuousMove: {
        char speeds[96];
        // The remainder runs from 0 to 200, so each speed lies between -1.00 and 1.00 in steps of
        // 0.01. For j = 5: 185 gives x = 0.85, and 265 % 201 = 64 gives y = -0.36. The unsigned
        // product is reduced before it becomes a double, so the subtraction can go below zero.
        std::snprintf(speeds, sizeof speeds, "<tt:PanTilt x=\"%.2f\" y=\"%.2f\"/>", static_cast<double>(j * 37 % 201) / 100 - 1,
                      static_cast<double>(j * 53 % 201) / 100 - 1);
        // Every other one with a Timeout, as control surfaces send them: the endpoint stops it itself.
        return "<tptz:ContinuousMove>" + profile + "<tptz:Velocity>" + speeds + "</tptz:Velocity>" +
               (j % 2 == 0 ? "<tptz:Timeout>PT1S</tptz:Timeout>" : "") + "</tptz:ContinuousMove>";
    }
    case Op::stop: return "<tptz:Stop>" + profile + "<tptz:PanTilt>true</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom></tptz:Stop>";
    case Op::gotoPreset:
        // j / 20 is constant through one round of the mix, so all three GotoPresets of a round
        // name the same preset and the next round names the other: j = 3, 9 and 15 take preset 3,
        // j = 23, 29 and 35 take preset 4.
        return "<tptz:GotoPreset>" + profile + "<tptz:PresetToken>" + std::to_string(kStoredPresets[j / 20 % 2]) +
               "</tptz:PresetToken></tptz:GotoPreset>";
    case Op::getStatus: return "<tptz:GetStatus>" + profile + "</tptz:GetStatus>";
    }
    return {};
}

// ------------------------------------------------------------ reading answers
std::string localName(const pugi::xml_node &node) {
    // Drops the namespace prefix, so "tptz:Stop" and "Stop" read the same. Whatever prefixes the
    // endpoint chooses will do; the namespace addresses themselves are not compared.
    const std::string name = node.name();
    const auto colon = name.find(':');
    return colon == std::string::npos ? name : name.substr(colon + 1);
}

// Returns an empty node when there is no such child. pugixml lets an empty node be searched like
// any other, which is why calls can be nested without a check at each level: a missing Envelope
// simply ends as a missing Body.
pugi::xml_node childNamed(const pugi::xml_node &node, const std::string &local) {
    for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
        if (child.type() == pugi::node_element && localName(child) == local) return child;
    }
    return {};
}

// What an answer was: "ok", or its kind as the refusals' table names it
// ("HTTP 400 NotAuthorized: the UsernameToken's nonce was used before").
struct Reading {
    bool ok = false;
    std::string kind;
};

// Numbers in a reason become N: one kind per cause, not per preset or count.
std::string withoutNumbers(const std::string &text) {
    std::string out;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            // A run of digits adds a single N: "preset 12 of 300" becomes "preset N of N", and
            // "1.5 s" becomes "N.N s". Without this each number would open its own row in the
            // refusals' maps.
            if (out.empty() || out.back() != 'N') out += 'N';
        } else {
            out += c;
        }
    }
    return out;
}

// `check` looks at the response element when the answer is `expected`
// (empty: any response).
template <typename Check>
Reading readAnswer(const HttpClient::Answer &answer, const std::string &expected, Check check) {
    // Status 0 stands for no answer at all throughout this program. It is tested first because
    // there is then no body to parse, and the callers count it as lost or reconnect on it.
    if (answer.status == 0) return {false, "lost (no answer)"};
    pugi::xml_document document;
    if (!document.load_buffer(answer.body.data(), answer.body.size())) {
        return {false, "HTTP " + std::to_string(answer.status) + " not XML"};
    }
    // Step by step from here: find the first element in the Body, skipping text and comments, then
    // treat a Fault, then the HTTP status, then the element's name, then its content. A failure at
    // any step returns with its own kind.
    const pugi::xml_node body = childNamed(childNamed(document, "Envelope"), "Body");
    pugi::xml_node first = body.first_child();
    while (first && first.type() != pugi::node_element) first = first.next_sibling();
    if (!first) return {false, "HTTP " + std::to_string(answer.status) + " no SOAP body"};
    // Looked at before the HTTP status, so a fault is reported with its codes and reason whatever
    // status it came with.
    if (localName(first) == "Fault") {
        std::string codes;
        // SOAP 1.2 nests each more specific Subcode inside the one before. Walking inwards joins
        // their values without prefixes, so ter:InvalidArgVal holding ter:NoToken reads
        // "InvalidArgVal/NoToken". The outermost Code value is left out.
        for (pugi::xml_node sub = childNamed(childNamed(first, "Code"), "Subcode"); sub; sub = childNamed(sub, "Subcode")) {
            std::string value = childNamed(sub, "Value").text().get();
            value = value.substr(value.find(':') == std::string::npos ? 0 : value.find(':') + 1);
            codes += (codes.empty() ? "" : "/") + value;
        }
        const std::string reason = childNamed(childNamed(first, "Reason"), "Text").text().get();
        // Only the reason loses its numbers; the HTTP status keeps its digits. The replay thread
        // searches this text for "NotAuthorized" and "used before", so its wording affects the
        // verdict.
        return {false, "HTTP " + std::to_string(answer.status) + " " + codes + ": " + withoutNumbers(reason)};
    }
    if (answer.status != 200) return {false, "HTTP " + std::to_string(answer.status) + " " + localName(first)};
    if (expected.empty()) return {true, {}};  // any response will do
    if (localName(first) != expected) return {false, "wrong answer: " + localName(first) + " for " + expected};
    // The check runs only once the name has matched, so it can take for granted that it is given
    // the expected response element.
    if (!check(first)) return {false, "wrong answer: " + expected + " without what it must hold"};
    return {true, {}};
}

// A GetPresets answer counts as good only if it lists the presets stored before the load. Other
// presets beside them do no harm: tokens 1, 3, 4 and 7 give found = 2, while 3 alone gives 1 and
// fails.
bool holdsStoredPresets(const pugi::xml_node &response) {
    std::size_t found = 0;
    for (pugi::xml_node preset = response.first_child(); preset; preset = preset.next_sibling()) {
        if (localName(preset) != "Preset") continue;
        const std::string token = preset.attribute("token").value();
        for (int stored : kStoredPresets) found += token == std::to_string(stored) ? 1 : 0;
    }
    return found == std::size(kStoredPresets);
}

Reading readOperation(const HttpClient::Answer &answer, Op op) {
    const std::string expected = std::string(opName(op)) + "Response";
    // All returns of this lambda must have one type for it to be deduced. The cast turns the node
    // found into a bool, true when a MoveStatus is present; the other operations are judged by the
    // response's name alone.
    return readAnswer(answer, expected, [op](const pugi::xml_node &response) {
        if (op == Op::getPresets) return holdsStoredPresets(response);
        if (op == Op::getStatus) return static_cast<bool>(childNamed(childNamed(response, "PTZStatus"), "MoveStatus"));
        return true;
    });
}

// ------------------------------------------------------------ the figures
struct Window {
    std::uint64_t due = 0, ok = 0, lost = 0;
    std::vector<double> latencyMicros;  // from when each request was due to its answer
    std::map<std::string, std::uint64_t> refusals;
    std::uint64_t floodSent = 0, floodOk = 0;
    std::map<std::string, std::uint64_t> floodRefusals;
};

// serve's process at one moment.
struct ProcessSample {
    double cpuSeconds = 0, benchCpuSeconds = 0;
    long rssKib = 0, pssKib = 0, threads = 0, descriptors = 0;
    Clock::time_point at;
};

ProcessSample sampleOf(pid_t pid) {
    ProcessSample sample;
    sample.at = Clock::now();
    sample.cpuSeconds = cpuSeconds(pid);
    sample.benchCpuSeconds = cpuSeconds(getpid());
    const std::string proc = "/proc/" + std::to_string(pid);
    sample.rssKib = kibField(proc + "/smaps_rollup", "Rss:");
    sample.pssKib = kibField(proc + "/smaps_rollup", "Pss:");
    // The Threads line of /proc/PID/status is a plain count without a unit, read with the same
    // helper as the KiB fields.
    sample.threads = kibField(proc + "/status", "Threads:");
    sample.descriptors = descriptorsOf(pid);
    return sample;
}

// Shared by the client threads, the flood threads and the main thread, with the one mutex for all
// of it: a first answer of an operation inserts into the maps, and a vector may move as it grows.
// Once every thread is joined, main reads it without the lock.
struct Ledger {
    std::mutex mutex;
    std::vector<Window> windows;
    std::map<std::string, std::vector<double>> byOperation;  // latency per operation, all windows
    std::map<std::string, std::uint64_t> okByOperation;
};

// A request already answered, kept to be sent again as a replay.
struct Answered {
    std::string envelope;
    Clock::time_point at;
};

// Passes envelopes from the client's threads to the replay thread. Both methods take the lock, and
// aged returns a copy, so an envelope being sent again is not affected when keep drops the
// original.
class ReplayStore {
public:
    void keep(std::string envelope, Clock::time_point at) {
        const std::lock_guard<std::mutex> lock(mutex_);
        // Entries go in as the connections reach the lock, so they are in order of answer time
        // only approximately. Those more than 270 s older than the new one are dropped, which
        // bounds the memory: at 1000 requests/s about 10 a second are kept, some 2800 in all. The
        // new entry has age 0 and always stays.
        kept_.push_back({std::move(envelope), at});
        while (!kept_.empty() && at - kept_.front().at > std::chrono::seconds(270)) kept_.pop_front();
    }
    // The newest one answered at least `age` ago, else the oldest: within
    // the endpoint's 5 minutes either way, so only its nonce can refuse it.
    std::optional<Answered> aged(Clock::duration age) {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (kept_.empty()) return std::nullopt;
        const auto cut = Clock::now() - age;
        // Searched from the newest end, so the first entry old enough is the youngest that
        // qualifies. With entries answered 2, 6 and 40 s ago, an age of 5 s gives the one of 6 s;
        // an age of 120 s finds none and falls back to the one of 40 s.
        for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
            if (it->at <= cut) return *it;
        }
        // Early in the run nothing is as old as the longer ages ask for, so the oldest entry
        // stands in rather than the turn being lost.
        return kept_.front();
    }

private:
    std::mutex mutex_;
    std::deque<Answered> kept_;
};

// The devices' thread counts the GotoPresets it reads (moves are replaced
// by newer ones, so only presets can be matched one for one).
class PresetCounter : public DeviceListener {
public:
    void parsed(std::size_t, const Command &command, Clock::time_point) override {
        // Atomic because the main thread reads the count while the farm may still be reporting
        // commands. The client's mix is the only sender of GotoPreset here; the flood sends none,
        // so the count can be compared with the client's answers.
        if (command.kind == CommandKind::gotoPreset) ++gotos;
        if (command.kind == CommandKind::move) ++moves;
    }
    std::atomic<std::uint64_t> gotos{0}, moves{0};
};

std::string ms(double micros) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", micros / 1000);
    return text;
}

std::string randomPassword() {
    // 18 bytes are a multiple of 3, so the Base64 text is 24 characters with no "=" padding. With
    // + and / replaced below, only letters and digits are left, and none of them can be mistaken
    // for the colon in the credentials file.
    unsigned char bytes[18];
    if (RAND_bytes(bytes, sizeof bytes) != 1) die("cannot read OpenSSL's random generator");
    std::string password = base64(bytes, sizeof bytes);
    for (char &c : password) {
        if (c == '+' || c == '/') c = 'x';
    }
    return password;
}

// The password file serve reads (mode 600, in a folder of its own), removed at the end.
struct CredentialsFile {
    std::filesystem::path folder, file;
    explicit CredentialsFile(const std::string &password) {
        std::string pattern = (std::filesystem::temp_directory_path() / "onvif_load-XXXXXX").string();
        // mkdtemp writes the final name over the X's, so it needs the string's own writable
        // buffer. It makes the folder with mode 700, which keeps other users away from the file in
        // the moment before chmod.
        if (mkdtemp(pattern.data()) == nullptr) die("cannot make a temporary folder");
        folder = pattern;
        file = folder / "onvif-user";
        std::ofstream out(file);
        out << kUser << ':' << password << '\n';
        out.close();
        chmod(file.c_str(), 0600);
    }
    ~CredentialsFile() {
        // A destructor must not throw, so the overload with an error code is used and a failed
        // removal is passed over.
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

}  // namespace

int main(int argc, char **argv) {
    setProgramName("onvif_load");
    const Options options = parse(argc, argv);
    raiseOwnDescriptorLimit();
    const std::string password = randomPassword();
    const CredentialsFile credentials(password);

    // Declared before the farm that reports to it, so it is destroyed after the farm.
    PresetCounter counter;
    DeviceFarm farm(options.devices, std::chrono::milliseconds(1), counter);
    // Port 0 lets the system choose a free port, so runs cannot collide. The port chosen is then
    // read from the line serve prints, by the regex below.
    std::vector<std::string> arguments = {options.ptzhost, "serve", options.driver, "--listen", "127.0.0.1:0"};
    for (uint16_t port : farm.ports()) {
        arguments.push_back("--device");
        arguments.push_back("tcp:127.0.0.1:" + std::to_string(port));
    }
    arguments.insert(arguments.end(), {"--onvif", "127.0.0.1:0", "--onvif-user-file", credentials.file.string()});
    const std::regex onvifLine(R"(ONVIF device service at http://127\.0\.0\.1:(\d+)/onvif/device_service)");
    Serve serve;
    startServe(serve, arguments, {onvifLine});
    std::smatch found;
    std::regex_search(serve.printed, found, onvifLine);
    // A match holds iterators into serve.printed, not text of its own. The port is copied out
    // here, before anything else can change that string.
    const std::string endpoint = "127.0.0.1:" + found[1].str();
    // Needed before the SetPresets below, which go to every device and end the program if one is
    // refused.
    waitUntilAllOpen(serve, options.devices);

    // The presets the GotoPresets name, stored through ONVIF; and whether GetStatus is answered.
    bool withStatus = false;
    {
        // This block's connection is closed at its end, before the load opens its own.
        HttpClient setup(endpoint);
        for (std::size_t device = 0; device < options.devices; ++device) {
            const std::string profile = "<tptz:ProfileToken>profile_" + std::to_string(device + 1) + "</tptz:ProfileToken>";
            for (int preset : kStoredPresets) {
                const std::string body = "<tptz:SetPreset>" + profile + "<tptz:PresetName>bench " + std::to_string(preset) +
                                         "</tptz:PresetName><tptz:PresetToken>" + std::to_string(preset) +
                                         "</tptz:PresetToken></tptz:SetPreset>";
                const Reading stored = readAnswer(setup.exchange("POST", kPtzPath, kSoapHeaders, signedEnvelope(body, password)),
                                                  "SetPresetResponse", [](const pugi::xml_node &) { return true; });
                // Without the stored presets every GotoPreset and GetPresets of the run would be
                // judged wrong, so the run ends here and gives the reason.
                if (!stored.ok) die("SetPreset " + std::to_string(preset) + " of profile_" + std::to_string(device + 1) + ": " + stored.kind);
            }
        }
        const Reading status = readOperation(
            setup.exchange("POST", kPtzPath, kSoapHeaders, signedEnvelope(operationBody(Op::getStatus, 0, 0), password)), Op::getStatus);
        // Written only here, before any thread starts. The threads hold it by reference and only
        // read it, so it needs no atomic.
        withStatus = status.ok;
        if (!withStatus) std::printf("GetStatus is not answered (%s): left out of the mix\n", status.kind.c_str());
    }
    // The verdict uses the difference from this value, so only GotoPresets read during the load
    // are counted.
    const std::uint64_t gotosBefore = counter.gotos.load();

    // Rounded up, so a remainder gets a shorter window of its own: 90 s in windows of 60 s gives
    // 2, the second lasting 30 s. As seconds is positive there is always at least one.
    const std::size_t windowCount = static_cast<std::size_t>(std::ceil(options.seconds / options.window));
    const auto windowLength = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.window));
    Ledger ledger;
    // Sized once, before the threads start. They index into it and take references to its
    // elements, so it must not be resized while they run.
    ledger.windows.resize(windowCount);
    ReplayStore replayable;
    std::atomic<bool> floodStop{false};
    const ProcessSample atStart = sampleOf(serve.pid);
    // Slightly in the future, so that the threads exist and have had time to connect before the
    // first request is due.
    const auto begin = Clock::now() + std::chrono::milliseconds(200);
    const std::uint64_t total = static_cast<std::uint64_t>(options.rate * options.seconds);
    const auto windowOf = [&](Clock::time_point at) {
        // Dividing two durations gives a whole number: with 60 s windows, 125 s after begin is
        // window 2. Times before begin go to the first window, and a flood answer that comes after
        // the planned end goes to the last one, so the index is always valid.
        const auto index = static_cast<std::size_t>(std::max<Clock::rep>(0, (at - begin) / windowLength));
        return std::min(index, windowCount - 1);
    };

    // The client: request j is due at begin + j / rate, on connection j % C.
    std::vector<std::thread> threads;
    for (std::size_t c = 0; c < options.connections; ++c) {
        // c is captured by value because the loop goes on changing it. All else is by reference,
        // which holds because main joins every thread before its locals go out of scope.
        threads.emplace_back([&, c] {
            auto client = std::make_unique<HttpClient>(endpoint);
            for (std::uint64_t j = c; j < total; j += options.connections) {
                // Worked out from j each time instead of adding an interval to the last one, so
                // rounding errors do not build up over a long run.
                const auto due = begin + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(static_cast<double>(j) / options.rate));
                // Returns at once if the time has passed. With 4 connections at 1000/s each has a
                // request every 4 ms; if one answer takes 10 ms, the next request goes out 6 ms
                // late, and those 6 ms are part of its latency.
                std::this_thread::sleep_until(due);
                const Op op = opOf(j, withStatus);
                // Three requests in a row go to one device before the next has its turn. With 4
                // devices that is a cycle of 12 against the mix's 20, so the pairing of operations
                // and devices repeats only after 60 requests.
                const std::size_t device = (j / 3) % options.devices;
                // Signed after the wait, so Created is the time of sending and not the time the
                // request was planned.
                std::string envelope = signedEnvelope(operationBody(op, device, j), password);
                if (!client->connected()) client = std::make_unique<HttpClient>(endpoint, std::string(), true);
                const HttpClient::Answer answer = client->exchange("POST", kPtzPath, kSoapHeaders, envelope);
                const auto answeredAt = Clock::now();
                const Reading reading = readOperation(answer, op);
                const double micros = std::chrono::duration<double, std::micro>(answeredAt - due).count();
                {
                    const std::lock_guard<std::mutex> lock(ledger.mutex);
                    // Booked by the due time: a slow answer counts against the window that asked
                    // for it, even if it arrives in the next one.
                    Window &window = ledger.windows[windowOf(due)];
                    ++window.due;
                    if (reading.ok) {
                        ++window.ok;
                        window.latencyMicros.push_back(micros);
                        ledger.byOperation[opName(op)].push_back(micros);
                        ++ledger.okByOperation[opName(op)];
                    } else if (answer.status == 0) {
                        ++window.lost;
                    } else {
                        ++window.refusals[reading.kind];
                    }
                }
                // Only accepted requests are kept, so the endpoint has already seen their nonce.
                // 97 shares no factor with 20, so the kept ones pass through every place of the
                // mix. The envelope is moved away here, after its last use in this round.
                if (reading.ok && j % 97 == 0) replayable.keep(std::move(envelope), answeredAt);
                if (answer.status == 0 || answer.closes) client = std::make_unique<HttpClient>(endpoint, std::string(), true);
            }
        });
    }

    // The flood: fresh tokens from another address, as fast as answers come.
    std::atomic<std::uint64_t> floodReconnects{0};
    if (options.flood) {
        for (std::size_t f = 0; f < options.floodConnections; ++f) {
            threads.emplace_back([&, f] {
                auto client = std::make_unique<HttpClient>(endpoint, options.floodFrom);
                std::this_thread::sleep_until(begin);
                // The stop flag is read between requests, so a request under way is finished and
                // booked before the thread ends. With the default 4 connections and 4 devices,
                // connection f stays on device f.
                for (std::uint64_t k = f; !floodStop; k += options.floodConnections) {
                    // Only operations that move nothing, so the flood does not disturb the count
                    // of GotoPresets at the devices.
                    const Op op = k % 2 == 0 ? Op::getPresets : (withStatus ? Op::getStatus : Op::getPresets);
                    const HttpClient::Answer answer = client->exchange(
                        "POST", kPtzPath, kSoapHeaders, signedEnvelope(operationBody(op, k % options.devices, k), password));
                    const Reading reading = readOperation(answer, op);
                    {
                        const std::lock_guard<std::mutex> lock(ledger.mutex);
                        Window &window = ledger.windows[windowOf(Clock::now())];
                        ++window.floodSent;
                        if (reading.ok) ++window.floodOk;
                        else ++window.floodRefusals[reading.kind];
                    }
                    if (answer.status == 0 || answer.closes || !client->connected()) {
                        ++floodReconnects;
                        client = std::make_unique<HttpClient>(endpoint, options.floodFrom, true);
                        // If the new connection failed as well, a short pause keeps this loop from
                        // spinning on failed attempts.
                        if (!client->connected()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    }
                }
            });
        }
    }

    // The replays: a request answered 1.5 s to 4 min ago sent again, in turn
    // from the client's address and from the flood's (without a flood, from
    // a second connection of the client's address).
    std::map<std::string, std::uint64_t> replayOutcomes;
    // Plain integers: only the replay thread changes them, and main reads them after joining it.
    std::uint64_t replaysSent = 0, replaysRefusedAsReplays = 0;
    std::thread replayer;
    // With a rate of 0 no thread is started, which also keeps the interval's 1 / rate from
    // dividing by zero. main therefore checks joinable before it joins.
    if (options.replaysPerSecond > 0) {
        replayer = std::thread([&] {
            const std::string otherAddress = options.flood ? options.floodFrom : std::string();
            auto own = std::make_unique<HttpClient>(endpoint), other = std::make_unique<HttpClient>(endpoint, otherAddress);
            // From its own address within a second of its first use a token is its client's re-use
            // (onvif/username_token.h, TokenReuse): every replay here is older.
            static constexpr double kAges[] = {1.5, 5, 30, 120, 240};
            const auto interval = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1 / options.replaysPerSecond));
            const auto end = begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds));
            std::size_t n = 0;
            // Five ages and two addresses have no common factor, so ten replays cover every pair:
            // n = 0 sends the 1.5 s age from the client's address, n = 5 the same age from the
            // other one.
            for (auto next = begin + std::chrono::seconds(1); next < end; next += interval, ++n) {
                std::this_thread::sleep_until(next);
                const auto earlier = replayable.aged(std::chrono::duration_cast<Clock::duration>(
                    std::chrono::duration<double>(kAges[n % std::size(kAges)])));
                // Nothing has been answered yet. The loop still moves on both next and n, so this
                // turn is skipped, not made up for later.
                if (!earlier) continue;
                std::unique_ptr<HttpClient> &client = n % 2 == 0 ? own : other;
                const std::string &from = n % 2 == 0 ? std::string() : otherAddress;
                HttpClient::Answer answer = client->exchange("POST", kPtzPath, kSoapHeaders, earlier->envelope);
                if (answer.status == 0) {  // a connection that never earned trust is closed when idle: once more on a new one
                    client = std::make_unique<HttpClient>(endpoint, from, true);
                    // The same bytes again, so it is still a replay. Only this second answer is
                    // judged, and the two attempts count as one replay sent.
                    answer = client->exchange("POST", kPtzPath, kSoapHeaders, earlier->envelope);
                }
                if (answer.closes) client = std::make_unique<HttpClient>(endpoint, from, true);
                // With no expected name any response that is not a fault reads as ok, which here
                // means the replay was accepted. The envelope may hold any operation of the mix,
                // so no single name would fit.
                const Reading reading = readAnswer(answer, "", [](const pugi::xml_node &) { return true; });
                ++replaysSent;
                const std::string kind = reading.ok ? "accepted (a replay let through)" : reading.kind;
                ++replayOutcomes["from " + (n % 2 == 0 || from.empty() ? std::string("127.0.0.1") : from) + ": " + kind];
                // Only a refusal for the used nonce counts. One for another cause, or a lost
                // request, is listed among the outcomes but leaves this count below replaysSent,
                // and the verdict fails.
                if (kind.find("NotAuthorized") != std::string::npos && kind.find("used before") != std::string::npos) {
                    ++replaysRefusedAsReplays;
                }
            }
        });
    }

    // A row at the end of each window (its late answers are in the totals).
    std::vector<ProcessSample> samples = {atStart};
    std::printf("ONVIF load: %.0f signed requests/s for %.0f s on %zu connections, %zu devices; flood %s; %.1f replays/s\n",
                options.rate, options.seconds, options.connections, options.devices,
                options.flood ? ("on, " + std::to_string(options.floodConnections) + " connections from " + options.floodFrom).c_str() : "off",
                options.replaysPerSecond);
    std::printf("%6s %8s %8s %9s %8s %8s %8s %8s %6s %10s %10s %6s %8s %8s\n", "end s", "due", "ok", "ok/s", "p50 ms", "p99 ms",
                "max ms", "refused", "lost", "flood/s", "fl.refused", "cores", "RSS MiB", "PSS MiB");
    for (std::size_t w = 0; w < windowCount; ++w) {
        // The last window is cut at the planned end: for 90 s in windows of 60 s, the second ends
        // at 90 s and not at 120 s.
        const auto windowEnd = std::min(begin + windowLength * static_cast<Clock::rep>(w + 1),
                                        begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.seconds)));
        std::this_thread::sleep_until(windowEnd);
        // Sampled before the extra second below, so the CPU figure belongs to the window while
        // answers still on their way have time to be booked.
        samples.push_back(sampleOf(serve.pid));
        std::this_thread::sleep_for(std::chrono::seconds(1));
        // These references hold only until the next push_back, which may move the vector. Each
        // round takes them anew after its own push.
        const ProcessSample &now = samples.back(), &before = samples[samples.size() - 2];
        // The window's real length, which is shorter for a last part window; dividing by the full
        // length would understate its rates.
        const double span = std::chrono::duration<double>(windowEnd - (begin + windowLength * static_cast<Clock::rep>(w))).count();
        const std::lock_guard<std::mutex> lock(ledger.mutex);
        Window &window = ledger.windows[w];
        std::uint64_t refused = 0, floodRefused = 0;
        for (const auto &[kind, count] : window.refusals) refused += count;
        for (const auto &[kind, count] : window.floodRefusals) floodRefused += count;
        // A copy, because percentile sorts what it is given. The order of the next lines matters:
        // once sorted, the last element is the largest, and an empty window gives 0.
        std::vector<double> latencies = window.latencyMicros;
        const double p50 = percentile(latencies, 0.5), p99 = percentile(latencies, 0.99);  // sorted now
        const double most = latencies.empty() ? 0 : latencies.back();
        std::printf("%6.0f %8" PRIu64 " %8" PRIu64 " %9.1f %8s %8s %8s %8" PRIu64 " %6" PRIu64 " %10.0f %10" PRIu64 " %6.2f %8.1f %8.1f\n",
                    std::chrono::duration<double>(windowEnd - begin).count(), window.due, window.ok,
                    static_cast<double>(window.ok) / span, ms(p50).c_str(), ms(p99).c_str(), ms(most).c_str(), refused,
                    window.lost, static_cast<double>(window.floodSent) / span, floodRefused,
                    (now.cpuSeconds - before.cpuSeconds) / std::chrono::duration<double>(now.at - before.at).count(),
                    static_cast<double>(now.rssKib) / 1024, static_cast<double>(now.pssKib) / 1024);
        std::fflush(stdout);
    }
    // The clients come first in the vector and end by themselves after their last request. The
    // flood is stopped only then, so the client is under its pressure to the end.
    for (std::size_t c = 0; c < options.connections; ++c) threads[c].join();
    floodStop = true;
    for (std::size_t t = options.connections; t < threads.size(); ++t) threads[t].join();
    if (replayer.joinable()) replayer.join();
    // Must come before endServe, as the process's /proc entries go with it.
    const ProcessSample atEnd = sampleOf(serve.pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the last presets reach their devices
    const std::uint64_t gotosRead = counter.gotos.load() - gotosBefore;
    // The flood runs until the last client is done, which can be later than the planned seconds,
    // so its rate is taken over this measured time.
    const double elapsed = std::chrono::duration<double>(atEnd.at - begin).count();
    const double sigterm = endServe(serve);

    // The totals.
    Window all;
    for (const Window &window : ledger.windows) {
        all.due += window.due;
        all.ok += window.ok;
        all.lost += window.lost;
        all.floodSent += window.floodSent;
        all.floodOk += window.floodOk;
        all.latencyMicros.insert(all.latencyMicros.end(), window.latencyMicros.begin(), window.latencyMicros.end());
        for (const auto &[kind, count] : window.refusals) all.refusals[kind] += count;
        for (const auto &[kind, count] : window.floodRefusals) all.floodRefusals[kind] += count;
    }
    // As each request due is exactly one of ok, lost or refused, due - ok - lost is the sum of the
    // refusals listed further down.
    std::printf("\nclient: %" PRIu64 " requests due, %" PRIu64 " answered with their operation's response (%.1f/s over %.1f s), %"
                PRIu64 " refused or wrong, %" PRIu64 " lost\n",
                all.due, all.ok, static_cast<double>(all.ok) / options.seconds, options.seconds, all.due - all.ok - all.lost, all.lost);
    const double p50 = percentile(all.latencyMicros, 0.5), p99 = percentile(all.latencyMicros, 0.99),
                 p999 = percentile(all.latencyMicros, 0.999);
    const double most = all.latencyMicros.empty() ? 0 : all.latencyMicros.back();  // sorted by now
    std::printf("latency from due to answer: p50 %s ms, p99 %s ms, p99.9 %s ms, max %s ms\n", ms(p50).c_str(), ms(p99).c_str(),
                ms(p999).c_str(), ms(most).c_str());
    // Not const, because percentile sorts each vector in place. Only good answers are stored
    // there, so an operation that never had one has no line.
    for (auto &[name, latencies] : ledger.byOperation) {
        std::printf("  %-15s %8" PRIu64 " answered, p50 %s ms, p99 %s ms\n", name.c_str(), ledger.okByOperation[name],
                    ms(percentile(latencies, 0.5)).c_str(), ms(percentile(latencies, 0.99)).c_str());
    }
    for (const auto &[kind, count] : all.refusals) std::printf("  refused: %" PRIu64 " x %s\n", count, kind.c_str());
    // The index operator adds a 0 if no GotoPreset was answered, so the comparison below works in
    // that case too.
    const std::uint64_t gotosAnswered = ledger.okByOperation["GotoPreset"];
    std::printf("devices: %" PRIu64 " GotoPresets read at the devices for %" PRIu64 " answered\n", gotosRead, gotosAnswered);
    std::printf("replays: %" PRIu64 " sent, %" PRIu64 " refused as replays\n", replaysSent, replaysRefusedAsReplays);
    for (const auto &[kind, count] : replayOutcomes) std::printf("  %" PRIu64 " x %s\n", count, kind.c_str());
    if (options.flood) {
        std::printf("flood from %s: %" PRIu64 " requests (%.0f/s), %" PRIu64 " answered, %" PRIu64 " reconnects\n",
                    options.floodFrom.c_str(), all.floodSent, static_cast<double>(all.floodSent) / elapsed, all.floodOk,
                    floodReconnects.load());
        for (const auto &[kind, count] : all.floodRefusals) std::printf("  refused: %" PRIu64 " x %s\n", count, kind.c_str());
    }
    const ProcessSample &firstWindow = samples.size() > 1 ? samples[1] : atEnd;
    // With a single window there are two samples, so the last window is also the first and starts
    // at atStart. With ten windows this is samples[9], compared with samples[10].
    const ProcessSample &lastBefore = samples.size() > 2 ? samples[samples.size() - 2] : atStart;
    // CPU seconds used per second elapsed: 30 CPU seconds between samples 60 s apart are 0.5
    // cores. The lower bound avoids a division by zero when both samples are the same one.
    const auto cores = [](const ProcessSample &a, const ProcessSample &b, bool bench) {
        return ((bench ? b.benchCpuSeconds - a.benchCpuSeconds : b.cpuSeconds - a.cpuSeconds)) /
               std::max(1e-9, std::chrono::duration<double>(b.at - a.at).count());
    };
    // (This bench's own threads are counted up to the last window's end: they have ended by atEnd.)
    std::printf("ptzhost: CPU %.2f cores in the first window, %.2f in the last, %.2f over the run (this bench %.2f)\n",
                cores(atStart, firstWindow, false), cores(lastBefore, samples.back(), false), cores(atStart, atEnd, false),
                cores(atStart, samples.back(), true));
    std::printf("ptzhost: RSS %.1f MiB at start, %.1f MiB at the end; PSS %.1f -> %.1f MiB; threads %ld -> %ld; descriptors %ld -> %ld\n",
                static_cast<double>(atStart.rssKib) / 1024, static_cast<double>(atEnd.rssKib) / 1024,
                static_cast<double>(atStart.pssKib) / 1024, static_cast<double>(atEnd.pssKib) / 1024, atStart.threads,
                atEnd.threads, atStart.descriptors, atEnd.descriptors);
    std::printf("SIGTERM to exit: %.3f s\n", sigterm);

    // Both are compared with the planned total, so a single refused, wrong or lost request fails
    // the run. Latency, the flood's results and memory are only reported.
    const bool allAnswered = all.ok == total && all.due == total;
    // Also true when no replay was sent, so a run with --replays-per-second 0 can still pass.
    const bool replaysRefused = replaysRefusedAsReplays == replaysSent;
    // Equality catches both directions: fewer means an answered preset did not reach its device,
    // more means a device read one that was not answered, for instance from an accepted replay.
    const bool gotosDelivered = gotosRead == gotosAnswered;
    std::printf("verdict: %s (every request answered with its response: %s; every replay refused as one: %s; every"
                " GotoPreset answered read at its device: %s)\n",
                allAnswered && replaysRefused && gotosDelivered ? "PASS" : "FAIL", allAnswered ? "yes" : "no",
                replaysRefused ? "yes" : "no", gotosDelivered ? "yes" : "no");
    // The exit status follows the printed verdict, 0 for PASS and 1 for FAIL, so a script can use
    // it.
    return allAnswered && replaysRefused && gotosDelivered ? 0 : 1;
}
