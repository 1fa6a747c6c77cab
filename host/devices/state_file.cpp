// The kept-state file of `serve --state FILE`: its text, its strict reading
// and its atomic replacement.
//
// The text, one record a line, each line ended by "\n":
//   ptzhost state 2                      what the file is, and its format version
//   device "1" "tcp:127.0.0.1:4001"      a device: its place in the run that wrote it, and its URI;
//                                        what follows is its own
//   parameter "Address" "9"              a parameter as set, in the order set
//   preset 5 "Door" at 10 -20 0          a stored preset: its number, name and (when the host knew
//                                        it) where the head was: pan, tilt, zoom
//   end 5 3f0a91c2                       the lines before this one, and the CRC-32 of their bytes
// Format 1 is the same without the presets' " at ..." part; it is read, and
// 2 is written. Texts are quoted: \" \\ \n \r \t and \xHH for any other
// byte below 0x20, 0x7F and every byte that is not part of well-formed
// UTF-8; well-formed UTF-8 is kept as it is, so names stay readable. The end
// line's count and check sum make a file cut at any byte, or changed after
// it was written, one that is refused. What the lines hold is held to the
// bounds a command is (devices/bounds.h, the driver's parameters and preset
// range) and to the file's own below, so that a file planted or edited by
// hand cannot make the core keep what no command could have made.
#include "devices/state_file.h"

#include "devices/bounds.h"
#include "text/sound_text.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#include <sys/stat.h>
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace pddll::host::devices {

namespace {

constexpr std::string_view kFormatName = "ptzhost state ";
constexpr std::string_view kFirstLine = "ptzhost state 2";  // the format written
constexpr std::string_view kFirstLineV1 = "ptzhost state 1";
// A state file is small (devices, their parameters and presets); a larger
// one is not ours, and is not read into memory (nor written).
constexpr size_t kMaxFileBytes = 16u << 20;
// The devices one file keeps, this run's and those of other runs together.
constexpr size_t kMaxKeptDevices = 65536;
// A device's URI as --device takes it: tcp:HOST:PORT or serial:PATH[:BAUD[:FRAME]].
constexpr size_t kMaxKeptUriBytes = 1024;
// A device id: its place in the run that wrote it, "1" to "999999999".
constexpr size_t kMaxDeviceIdDigits = 9;

uint32_t crc32(std::string_view bytes) {
    static const std::array<uint32_t, 256> table = [] {
        std::array<uint32_t, 256> t{};
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    uint32_t c = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) c = table[(c ^ byte) & 0xFF] ^ (c >> 8);
    return c ^ 0xFFFFFFFFu;
}

std::string hex8(uint32_t value) {
    char text[9];
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(value));
    return text;
}

// The length of the well-formed UTF-8 sequence (of two bytes or more) at
// `at`, or 0: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t utf8SequenceAt(std::string_view text, size_t at) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(at);
    size_t length = 0;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (at + length > text.size()) return 0;
    if (byte(at + 1) < low || byte(at + 1) > high) return 0;
    for (size_t i = 2; i < length; ++i) {
        if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) return 0;
    }
    return length;
}

void appendQuoted(std::string &out, std::string_view text) {
    static const char digits[] = "0123456789ABCDEF";
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[i]);
        if (byte >= 0x80) {
            if (const size_t length = utf8SequenceAt(text, i)) {
                out.append(text.substr(i, length));
                i += length;
                continue;
            }
        }
        switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte >= 0x7F) {
                    out += "\\x";
                    out += digits[byte >> 4];
                    out += digits[byte & 0xF];
                } else {
                    out += static_cast<char>(byte);
                }
        }
        ++i;
    }
    out += '"';
}

// One line being read, with the place of what is wrong in it named.
class LineReader {
public:
    LineReader(std::string_view line, const std::string &file, size_t number)
        : line_(line), file_(file), number_(number) {}

    [[noreturn]] void fail(const std::string &what) const { throw StateFileError(file_, number_, what); }

    bool atEnd() const { return at_ == line_.size(); }
    void expectEnd() const {
        if (!atEnd()) fail("unexpected text after the record, at column " + std::to_string(at_ + 1));
    }
    void expectSpace() {
        if (at_ >= line_.size() || line_[at_] != ' ') fail("expected one space at column " + std::to_string(at_ + 1));
        ++at_;
    }
    std::string_view word() {
        const size_t start = at_;
        while (at_ < line_.size() && line_[at_] != ' ') ++at_;
        return line_.substr(start, at_ - start);
    }

    // A decimal integer of at most `digits` digits, with an optional '-'.
    long long integer(long long low, long long high, const char *what) {
        const std::string_view text = word();
        long long value = 0;
        const char *const end = text.data() + text.size();
        const bool plain = !text.empty() && text[0] != '+' && (text.size() < 2 || text[0] != '0') &&
                           !(text.size() >= 2 && text[0] == '-' && text[1] == '0');
        const auto [stop, error] = std::from_chars(text.data(), end, value);
        if (!plain || error != std::errc() || stop != end || value < low || value > high) {
            fail(std::string(what) + " '" + std::string(text) + "' is not a number from " + std::to_string(low) +
                 " to " + std::to_string(high));
        }
        return value;
    }

    std::string quoted(const char *what) {
        if (at_ >= line_.size() || line_[at_] != '"') fail(std::string("expected the quoted ") + what);
        const size_t opened = at_++;
        std::string value;
        while (true) {
            if (at_ >= line_.size()) {
                fail(std::string("the ") + what + " opened at column " + std::to_string(opened + 1) +
                     " has no closing quote");
            }
            const unsigned char byte = static_cast<unsigned char>(line_[at_]);
            if (byte == '"') {
                ++at_;
                return value;
            }
            if (byte == '\\') {
                value += escape(what);
                continue;
            }
            if (byte < 0x20 || byte == 0x7F) {
                fail(std::string("a control byte in the ") + what + " at column " + std::to_string(at_ + 1) +
                     " (such bytes are written as \\xHH)");
            }
            value += static_cast<char>(byte);
            ++at_;
        }
    }

private:
    char escape(const char *what) {
        const size_t at = at_;
        const char kind = at + 1 < line_.size() ? line_[at + 1] : '\0';
        at_ += 2;
        switch (kind) {
            case '"': return '"';
            case '\\': return '\\';
            case 'n': return '\n';
            case 'r': return '\r';
            case 't': return '\t';
            case 'x': {
                int value = 0;
                for (int i = 0; i < 2; ++i, ++at_) {
                    const char c = at_ < line_.size() ? line_[at_] : '\0';
                    const int digit = c >= '0' && c <= '9' ? c - '0'
                                      : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                             : -1;
                    if (digit < 0) {
                        fail(std::string("the escape at column ") + std::to_string(at + 1) + " in the " + what +
                             " needs two hex digits after \\x");
                    }
                    value = value * 16 + digit;
                }
                return static_cast<char>(value);
            }
            default:
                fail(std::string("unknown escape at column ") + std::to_string(at + 1) + " in the " + what);
        }
    }

    std::string_view line_;
    const std::string &file_;
    size_t number_;
    size_t at_ = 0;
};

std::string errnoText(int error) { return std::generic_category().message(error); }

[[noreturn]] void throwSystem(int error, const std::string &path, const std::string &step) {
    throw std::system_error(error, std::generic_category(), path + ": cannot write the state file (" + step + ")");
}

// Beside the file: FILE.tmp-PID-SERIAL-ATTEMPT, unique to this process and
// call, and telling which process made it.
std::string temporaryName(const std::string &path, unsigned attempt) {
    static std::atomic<unsigned> serial{0};
#ifdef _WIN32
    const unsigned long pid = static_cast<unsigned long>(_getpid());
#else
    const unsigned long pid = static_cast<unsigned long>(getpid());
#endif
    return path + ".tmp-" + std::to_string(pid) + "-" + std::to_string(++serial) + "-" + std::to_string(attempt);
}

#ifndef _WIN32
// The folder the file lies in, flushed once the rename is made.
std::string folderOf(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A writer killed between creating its temporary file and the rename leaves
// that file behind; the next write removes those of processes that are gone.
// Only names of this file's own pattern are touched, and only when their
// process no longer exists (a live one may be writing it).
void removeTemporariesOfEndedWriters(const std::string &path) {
    const size_t slash = path.rfind('/');
    const std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".tmp-";
    DIR *const folder = ::opendir(folderOf(path).c_str());
    if (folder == nullptr) return;  // the write itself names what is wrong with the folder
    std::vector<std::string> ended;
    while (const dirent *entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        const std::string_view rest = name.substr(prefix.size());
        const size_t dash = rest.find('-');
        long pid = 0;
        const auto [stop, error] = std::from_chars(rest.data(), rest.data() + std::min(dash, rest.size()), pid);
        if (dash == std::string_view::npos || error != std::errc() || stop != rest.data() + dash || pid <= 0 ||
            pid == static_cast<long>(getpid())) {
            continue;
        }
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) ended.emplace_back(name);
    }
    ::closedir(folder);
    const std::string base = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
    for (const std::string &name : ended) ::unlink((base + name).c_str());
}
#endif

}  // namespace

StateFileError::StateFileError(const std::string &file, size_t line, const std::string &what)
    : std::runtime_error(file + ":" + std::to_string(line) + ": " + what), line_(line) {}

bool operator==(const KeptState &a, const KeptState &b) {
    const auto sameDevice = [](const KeptDevice &x, const KeptDevice &y) {
        return x.id == y.id && x.uri == y.uri &&
               std::equal(x.parameters.begin(), x.parameters.end(), y.parameters.begin(), y.parameters.end(),
                          [](const ParameterValue &p, const ParameterValue &q) {
                              return p.name == q.name && p.value == q.value;
                          }) &&
               std::equal(x.presets.begin(), x.presets.end(), y.presets.begin(), y.presets.end(),
                          [](const StoredPreset &p, const StoredPreset &q) {
                              return p.number == q.number && p.name == q.name && p.position == q.position;
                          });
    };
    return std::equal(a.devices.begin(), a.devices.end(), b.devices.begin(), b.devices.end(), sameDevice);
}

std::string stateText(const KeptState &state) {
    std::string body;
    size_t lines = 1;
    body += kFirstLine;
    body += '\n';
    for (const KeptDevice &device : state.devices) {
        body += "device ";
        appendQuoted(body, device.id);
        body += ' ';
        appendQuoted(body, device.uri);
        body += '\n';
        ++lines;
        for (const ParameterValue &parameter : device.parameters) {
            body += "parameter ";
            appendQuoted(body, parameter.name);
            body += ' ';
            appendQuoted(body, parameter.value);
            body += '\n';
            ++lines;
        }
        for (const StoredPreset &preset : device.presets) {
            body += "preset " + std::to_string(preset.number) + " ";
            appendQuoted(body, preset.name);
            if (preset.position) {
                body += " at " + std::to_string(preset.position->pan) + " " + std::to_string(preset.position->tilt) +
                        " " + std::to_string(preset.position->zoom);
            }
            body += '\n';
            ++lines;
        }
    }
    return body + "end " + std::to_string(lines) + " " + hex8(crc32(body)) + "\n";
}

namespace {

// A text of the file as an error shows it: its first bytes, what is not
// printable ASCII as '?'.
std::string shown(std::string_view text) {
    constexpr size_t kShown = 40;
    std::string out;
    for (const char c : text.substr(0, kShown)) out += c >= 0x20 && c < 0x7F ? c : '?';
    return text.size() > kShown ? out + "..." : out;
}

bool isDeviceId(std::string_view id) {
    return !id.empty() && id.size() <= kMaxDeviceIdDigits && id[0] != '0' &&
           id.find_first_not_of("0123456789") == std::string_view::npos;
}

// What one device's records so far hold, for the checks of the next.
struct DeviceRecords {
    std::vector<std::string> parameters;  // the names seen (a driver has a few)
    std::optional<int32_t> lastPreset;
};

std::string driverParameterList(const Capabilities &driver) {
    std::string names;
    for (const Parameter &parameter : driver.parameters) names += (names.empty() ? "" : ", ") + shown(parameter.name);
    return names.empty() ? "it has none" : "its parameters: " + names;
}

void checkParameter(const LineReader &reader, const ParameterValue &parameter, const Capabilities &driver,
                    DeviceRecords &records) {
    const auto &known = driver.parameters;
    if (std::none_of(known.begin(), known.end(), [&](const Parameter &p) { return p.name == parameter.name; })) {
        reader.fail("parameter '" + shown(parameter.name) + "' is not one of the driver's (" +
                    driverParameterList(driver) + ")");
    }
    if (std::find(records.parameters.begin(), records.parameters.end(), parameter.name) != records.parameters.end()) {
        reader.fail("parameter '" + shown(parameter.name) + "' again for this device (each is kept once)");
    }
    if (parameter.value.size() > kMaxEventTextBytes) {
        reader.fail("the value of parameter '" + shown(parameter.name) + "' is " + std::to_string(parameter.value.size()) +
                    " bytes, more than the " + std::to_string(kMaxEventTextBytes) + " an event can carry");
    }
    if (parameter.value.find('\0') != std::string::npos) {
        reader.fail("the value of parameter '" + shown(parameter.name) + "' holds a zero byte, which no event can carry");
    }
}

void checkPreset(const LineReader &reader, const StoredPreset &preset, size_t stored, const Capabilities &driver,
                 DeviceRecords &records) {
    const std::string number = std::to_string(preset.number);
    if (!driver.presets) reader.fail("preset " + number + ", but the driver advertises no presets: it keeps none");
    if (preset.number < driver.presets->first || preset.number > driver.presets->last) {
        reader.fail("preset " + number + " is outside the driver's presets, " + std::to_string(driver.presets->first) +
                    " to " + std::to_string(driver.presets->last));
    }
    if (records.lastPreset && preset.number <= *records.lastPreset) {
        reader.fail("preset " + number + " after preset " + std::to_string(*records.lastPreset) +
                    ": a device's presets are kept in ascending order, each once");
    }
    if (stored >= kMaxStoredPresets) {
        reader.fail("more than " + std::to_string(kMaxStoredPresets) + " presets for one device");
    }
    if (preset.name.size() > kMaxPresetNameBytes) {
        reader.fail("the name of preset " + number + " is " + std::to_string(preset.name.size()) +
                    " bytes, more than the " + std::to_string(kMaxPresetNameBytes) + " a preset's name may hold");
    }
    if (!pddll::host::isSoundText(preset.name)) {
        reader.fail("the name of preset " + number + " is not UTF-8 text without control characters");
    }
    records.lastPreset = preset.number;
}

}  // namespace

std::optional<std::string> unkeptUriWhy(std::string_view uri) {
    if (uri.empty()) return std::string("the device URI is empty");
    if (uri.size() > kMaxKeptUriBytes) {
        return "the device URI is " + std::to_string(uri.size()) + " bytes, more than the " +
               std::to_string(kMaxKeptUriBytes) + " a state file keeps";
    }
    if (!pddll::host::isSoundText(uri)) return std::string("the device URI is not UTF-8 text without control characters");
    return std::nullopt;
}

std::optional<std::string> tooManyKeptDevicesWhy(size_t devices) {
    if (devices <= kMaxKeptDevices) return std::nullopt;
    return std::to_string(devices) + " devices are more than the " + std::to_string(kMaxKeptDevices) +
           " one state file keeps";
}

KeptState parseStateText(std::string_view text, const std::string &file, const Capabilities &driver) {
    if (text.empty()) throw StateFileError(file, 0, "the file is empty: cut short, or not a ptzhost state file");
    if (text.size() > kMaxFileBytes) {
        throw StateFileError(file, 0, "larger than " + std::to_string(kMaxFileBytes >> 20) +
                                          " MiB: not a ptzhost state file");
    }
    KeptState state;
    DeviceRecords records;
    int version = 2;
    size_t number = 0;  // of the line being read
    size_t at = 0;      // where it begins
    while (at < text.size()) {
        ++number;
        const size_t newline = text.find('\n', at);
        const std::string_view line = text.substr(at, newline == std::string_view::npos ? std::string_view::npos
                                                                                       : newline - at);
        LineReader reader(line, file, number);
        if (number == 1 && line != kFirstLine && line != kFirstLineV1) {
            const bool whole = newline != std::string_view::npos;
            const std::string_view given = line.substr(std::min(line.size(), kFormatName.size()));
            if (whole && line.substr(0, kFormatName.size()) == kFormatName && !given.empty() &&
                given.size() <= 9 && given.find_first_not_of("0123456789") == std::string_view::npos) {
                reader.fail("format " + std::string(given) + " is not one this ptzhost reads (it reads 1 and 2)");
            }
            if (whole || kFirstLine.substr(0, line.size()) != line) {
                reader.fail("not a ptzhost state file (it does not begin with \"" + std::string(kFirstLine) + "\")");
            }
            // else: the first line itself cut short, named below
        }
        if (newline == std::string_view::npos) {
            reader.fail("cut short: the last line has no line break (the file is not whole)");
        }
        const size_t next = newline + 1;
        if (number == 1) {
            version = line == kFirstLineV1 ? 1 : 2;
            at = next;
            continue;
        }

        const std::string_view keyword = reader.word();
        if (keyword == "device") {
            reader.expectSpace();
            KeptDevice device;
            device.id = reader.quoted("device id");
            reader.expectSpace();
            device.uri = reader.quoted("device URI");
            reader.expectEnd();
            if (!isDeviceId(device.id)) {
                reader.fail("device id '" + shown(device.id) + "' is not a device's place (a number from 1 to " +
                            std::string(kMaxDeviceIdDigits, '9') + ")");
            }
            if (const auto why = unkeptUriWhy(device.uri)) reader.fail(*why);
            if (const auto why = tooManyKeptDevicesWhy(state.devices.size() + 1)) reader.fail(*why);
            state.devices.push_back(std::move(device));
            records = DeviceRecords{};
        } else if (keyword == "parameter" || keyword == "preset") {
            if (state.devices.empty()) reader.fail(std::string(keyword) + " before any device");
            KeptDevice &device = state.devices.back();
            reader.expectSpace();
            if (keyword == "parameter") {
                ParameterValue parameter;
                parameter.name = reader.quoted("parameter name");
                reader.expectSpace();
                parameter.value = reader.quoted("parameter value");
                reader.expectEnd();
                checkParameter(reader, parameter, driver, records);
                device.parameters.push_back(std::move(parameter));
                records.parameters.push_back(device.parameters.back().name);
            } else {
                StoredPreset preset;
                preset.number = static_cast<int32_t>(reader.integer(INT32_MIN, INT32_MAX, "preset number"));
                reader.expectSpace();
                preset.name = reader.quoted("preset name");
                if (version >= 2 && !reader.atEnd()) {
                    reader.expectSpace();
                    if (reader.word() != "at") reader.fail("expected \"at\" and where the head was after the preset's name");
                    PtzAxes position;
                    reader.expectSpace();
                    position.pan = static_cast<int32_t>(reader.integer(INT32_MIN, INT32_MAX, "pan"));
                    reader.expectSpace();
                    position.tilt = static_cast<int32_t>(reader.integer(INT32_MIN, INT32_MAX, "tilt"));
                    reader.expectSpace();
                    position.zoom = static_cast<int32_t>(reader.integer(INT32_MIN, INT32_MAX, "zoom"));
                    preset.position = position;
                }
                reader.expectEnd();
                checkPreset(reader, preset, device.presets.size(), driver, records);
                device.presets.push_back(std::move(preset));
            }
        } else if (keyword == "end") {
            reader.expectSpace();
            const long long lines = reader.integer(1, static_cast<long long>(kMaxFileBytes), "line count");
            reader.expectSpace();
            const std::string_view sum = reader.word();
            reader.expectEnd();
            if (static_cast<size_t>(lines) != number - 1) {
                reader.fail("the end line counts " + std::to_string(lines) + " lines before it, but there are " +
                            std::to_string(number - 1));
            }
            const std::string expected = hex8(crc32(text.substr(0, at)));
            if (sum != expected) {
                reader.fail("check sum '" + std::string(sum) + "' does not match the text before it (" + expected +
                            "): the file was damaged or changed after it was written");
            }
            if (next != text.size()) {
                throw StateFileError(file, number + 1, "text after the end line");
            }
            return state;
        } else {
            reader.fail("unknown record '" + std::string(keyword.substr(0, 40)) +
                        "' (expected device, parameter, preset or end)");
        }
        at = next;
    }
    throw StateFileError(file, 0, "cut short: no end line (the file is not whole)");
}

std::string readStateText(int fd, const std::string &file) {
    std::string text;
    char buffer[65536];
    for (;;) {
#ifdef _WIN32
        const int got = _read(fd, buffer, sizeof buffer);
#else
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
#endif
        if (got < 0) throw StateFileError(file, 0, "cannot be read: " + errnoText(errno));
        if (got == 0) return text;
        if (text.size() + static_cast<size_t>(got) > kMaxFileBytes) {
            throw StateFileError(file, 0, "larger than " + std::to_string(kMaxFileBytes >> 20) +
                                              " MiB: not a ptzhost state file");
        }
        text.append(buffer, static_cast<size_t>(got));
    }
}

std::optional<KeptState> readStateFile(const std::string &path, const Capabilities &driver) {
#ifdef _WIN32
    const int fd = _open(path.c_str(), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
#else
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
#endif
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT) return std::nullopt;
        throw StateFileError(path, 0, "cannot be opened: " + errnoText(error));
    }
    std::string text;
    try {
        text = readStateText(fd, path);
    } catch (...) {
#ifdef _WIN32
        _close(fd);
#else
        ::close(fd);
#endif
        throw;
    }
#ifdef _WIN32
    _close(fd);
#else
    ::close(fd);
#endif
    return parseStateText(text, path, driver);
}

void writeStateFile(const std::string &path, const KeptState &state) {
    const std::string text = stateText(state);
    if (text.size() > kMaxFileBytes) {
        // The reader would refuse it, and with it everything it keeps: the old file stays.
        throwSystem(EFBIG, path, "its text would be " + std::to_string(text.size() >> 20) + " MiB, more than the " +
                                     std::to_string(kMaxFileBytes >> 20) + " MiB a state file may hold");
    }
#ifdef _WIN32
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporaryName(path, attempt);
        fd = _open(temporary.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
        if (fd < 0 && errno != EEXIST) throwSystem(errno, path, "creating its temporary file");
    }
    if (fd < 0) throwSystem(EEXIST, path, "creating its temporary file");
    const auto abandon = [&](int error, const char *step) {
        if (fd >= 0) _close(fd);
        _unlink(temporary.c_str());
        throwSystem(error, path, step);
    };
    for (size_t written = 0; written < text.size();) {
        const size_t chunk = std::min<size_t>(text.size() - written, 1u << 20);
        const int n = _write(fd, text.data() + written, static_cast<unsigned>(chunk));
        if (n <= 0) abandon(n < 0 ? errno : EIO, "writing");
        written += static_cast<size_t>(n);
    }
    if (_commit(fd) != 0) abandon(errno, "flushing to disk");
    const int closed = _close(fd);
    fd = -1;
    if (closed != 0) abandon(errno, "closing");
    if (!MoveFileExA(temporary.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const DWORD code = GetLastError();
        _unlink(temporary.c_str());
        throw std::system_error(static_cast<int>(code), std::system_category(),
                                path + ": cannot write the state file (replacing it)");
    }
#else
    removeTemporariesOfEndedWriters(path);
    std::string temporary;
    int fd = -1;
    for (unsigned attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temporary = temporaryName(path, attempt);
        // 0600: the file holds what users typed (parameter values, preset names).
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 && errno != EEXIST) throwSystem(errno, path, "creating its temporary file");
    }
    if (fd < 0) throwSystem(EEXIST, path, "creating its temporary file");
    const auto abandon = [&](int error, const char *step) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throwSystem(error, path, step);
    };
    for (size_t written = 0; written < text.size();) {
        const ssize_t n = ::write(fd, text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) abandon(n < 0 ? errno : EIO, "writing");
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) abandon(errno, "flushing to disk");
    const int closed = ::close(fd);
    fd = -1;
    if (closed != 0) abandon(errno, "closing");
    if (::rename(temporary.c_str(), path.c_str()) != 0) abandon(errno, "replacing it");
    // The rename itself lasts once the folder is flushed. The new file is in
    // place by now; a failure here says only that a crash could still undo it.
    const int folder = ::open(folderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0) throwSystem(errno, path, "opening its folder to flush it");
    const int synced = ::fsync(folder);
    const int error = errno;
    ::close(folder);
    if (synced != 0 && error != EINVAL) throwSystem(error, path, "flushing its folder to disk");
#endif
}

}  // namespace pddll::host::devices
