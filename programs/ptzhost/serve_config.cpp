// ptzhost serve's configuration file: TOML (toml++), each key a flag's name,
// every error with its line and column.
#include "ptzhost/serve_config.h"

#include <toml++/toml.h>

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <sstream>

namespace ptzhost {

namespace {

class ConfigReader {
public:
    explicit ConfigReader(std::string path) : path_(std::move(path)) {}

    [[noreturn]] void fail(const toml::source_region &where, const std::string &why) const {
        std::ostringstream text;
        text << path_ << ':' << where.begin.line << ':' << where.begin.column << ": " << why;
        throw UsageError(text.str());
    }

    std::string text(const toml::node &node, const std::string &key) const {
        if (const auto *value = node.as_string()) return value->get();
        fail(node.source(), key + " takes a text (in quotes)");
    }

    bool boolean(const toml::node &node, const std::string &key) const {
        if (const auto *value = node.as_boolean()) return value->get();
        fail(node.source(), key + " takes true or false");
    }

    double number(const toml::node &node, const std::string &key) const {
        if (const auto *value = node.as_integer()) return double(value->get());
        if (const auto *value = node.as_floating_point()) return value->get();
        fail(node.source(), key + " takes a number");
    }

    template <typename Integer>
    Integer integer(const toml::node &node, const std::string &key) const {
        const auto *value = node.as_integer();
        if (value == nullptr) fail(node.source(), key + " takes a whole number");
        const int64_t got = value->get();
        if (got < int64_t(std::numeric_limits<Integer>::min()) ||
            (got > 0 && uint64_t(got) > uint64_t(std::numeric_limits<Integer>::max()))) {
            fail(node.source(), key + " is out of range");
        }
        return Integer(got);
    }

    std::vector<std::string> texts(const toml::node &node, const std::string &key) const {
        const auto *array = node.as_array();
        if (array == nullptr) fail(node.source(), key + " takes a list of texts ([\"a\", \"b\"])");
        std::vector<std::string> out;
        for (const toml::node &item : *array) out.push_back(text(item, key));
        return out;
    }

    // Each key of `table` by its setter; a key without one is named with its line.
    using Setter = std::function<void(const toml::node &, const std::string &key)>;
    void read(const toml::table &table, const std::map<std::string, Setter> &setters, const std::string &where) const {
        for (const auto &[key, node] : table) {
            const std::string name(key.str());
            const auto setter = setters.find(name);
            if (setter == setters.end()) {
                fail(key.source(), "no serve option is named '" + name + "'" + where);
            }
            setter->second(node, name);
        }
    }

    const std::string &path() const { return path_; }

private:
    std::string path_;
};

// A URI that carries a user and password: scheme://user:password@host...
bool carriesCredentials(const std::string &uri) {
    const size_t scheme = uri.find("://");
    if (scheme == std::string::npos) return false;
    const size_t end = uri.find_first_of("/?#", scheme + 3);
    const std::string authority = uri.substr(scheme + 3, end == std::string::npos ? std::string::npos : end - scheme - 3);
    return authority.find('@') != std::string::npos;
}

}  // namespace

void readServeConfig(const std::string &path, ServeOptions &options, std::ostream &warnings, bool withOnvif) {
    const ConfigReader reader(path);
    toml::table file;
    try {
        file = toml::parse_file(path);
    } catch (const toml::parse_error &error) {
        // A file that cannot be opened has no line to name.
        if (error.source().begin.line == 0) throw UsageError(path + ": " + std::string(error.description()));
        reader.fail(error.source(), std::string(error.description()));
    }

    bool credentials = false;
    std::map<std::string, ConfigReader::Setter> device;
    ServeDevice *current = nullptr;
    device["uri"] = [&](const toml::node &node, const std::string &key) { current->uri = reader.text(node, key); };
    device["name"] = [&](const toml::node &node, const std::string &key) { current->name = reader.text(node, key); };
    device["model"] = [&](const toml::node &node, const std::string &key) { current->model = reader.text(node, key); };
    device["moves"] = [&](const toml::node &node, const std::string &key) {
        current->moves = reader.text(node, key);
        if (current->moves != "speed" && current->moves != "position") reader.fail(node.source(), "moves takes \"speed\" or \"position\"");
    };
    if (withOnvif) {
        device["stream"] = [&](const toml::node &node, const std::string &key) {
            current->stream = reader.text(node, key);
            credentials = credentials || carriesCredentials(current->stream);
        };
        device["snapshot"] = [&](const toml::node &node, const std::string &key) {
            current->snapshot = reader.text(node, key);
            credentials = credentials || carriesCredentials(current->snapshot);
        };
        device["video"] = [&](const toml::node &node, const std::string &key) { current->video = reader.text(node, key); };
        device["home-preset"] = [&](const toml::node &node, const std::string &key) {
            current->homePreset = reader.integer<int32_t>(node, key);
        };
    }

    std::map<std::string, ConfigReader::Setter> onvif;
    onvif["listen"] = [&](const toml::node &node, const std::string &key) {
        options.onvif.listen = reader.text(node, key);
        options.onvif.enabled = true;
    };
    onvif["user-file"] = [&](const toml::node &node, const std::string &key) { options.onvif.userFile = reader.text(node, key); };
    onvif["velocity-scale"] = [&](const toml::node &node, const std::string &key) { options.onvif.velocityScale = reader.number(node, key); };
    onvif["position-scale"] = [&](const toml::node &node, const std::string &key) { options.onvif.positionScale = reader.number(node, key); };
    onvif["discovery"] = [&](const toml::node &node, const std::string &key) { options.onvif.discovery = reader.boolean(node, key); };
    onvif["location"] = [&](const toml::node &node, const std::string &key) { options.onvif.location = reader.text(node, key); };

    std::map<std::string, ConfigReader::Setter> top;
    top["driver"] = [&](const toml::node &node, const std::string &key) { options.driver = reader.text(node, key); };
    top["listen"] = [&](const toml::node &node, const std::string &key) { options.listen = reader.text(node, key); };
    top["token-file"] = [&](const toml::node &node, const std::string &key) { options.tokenFile = reader.text(node, key); };
    top["host-names"] = [&](const toml::node &node, const std::string &key) { options.hostNames = reader.texts(node, key); };
    top["state"] = [&](const toml::node &node, const std::string &key) { options.stateFile = reader.text(node, key); };
    top["queue"] = [&](const toml::node &node, const std::string &key) { options.queueCapacity = reader.integer<uint32_t>(node, key); };
    top["devices-per-driver-process"] = [&](const toml::node &node, const std::string &key) {
        options.devicesPerDriverProcess = reader.integer<uint32_t>(node, key);
    };
    top["write-timeout"] = [&](const toml::node &node, const std::string &key) { options.writeTimeoutSeconds = reader.number(node, key); };
    top["move-lease"] = [&](const toml::node &node, const std::string &key) { options.moveLeaseSeconds = reader.number(node, key); };
    top["device-baud"] = [&](const toml::node &node, const std::string &key) { options.deviceBaud = reader.integer<uint32_t>(node, key); };
    top["timeout"] = [&](const toml::node &node, const std::string &key) { options.session.timeoutSeconds = reader.number(node, key); };
    top["driver-process"] = [&](const toml::node &node, const std::string &key) {
        options.session.driverProcess = reader.text(node, key);
    };
    top["in-process"] = [&](const toml::node &node, const std::string &key) { options.session.inProcess = reader.boolean(node, key); };
    if (withOnvif) {
        top["onvif"] = [&](const toml::node &node, const std::string &) {
            const auto *table = node.as_table();
            if (table == nullptr) reader.fail(node.source(), "onvif is a table: [onvif]");
            reader.read(*table, onvif, " in [onvif]");
        };
    }
    top["device"] = [&](const toml::node &node, const std::string &) {
        const auto *array = node.as_array();
        if (array == nullptr || !array->is_array_of_tables()) reader.fail(node.source(), "each device is a [[device]] table");
        options.devices.clear();
        for (const toml::node &entry : *array) {
            options.devices.emplace_back();
            current = &options.devices.back();
            reader.read(*entry.as_table(), device, " in a [[device]]");
            if (current->uri.empty()) reader.fail(entry.source(), "this [[device]] has no uri (tcp:HOST:PORT or serial:PORT)");
            if ((!current->snapshot.empty() || !current->video.empty()) && current->stream.empty()) {
                reader.fail(entry.source(), "this [[device]]'s snapshot and video need its stream");
            }
        }
    };
    reader.read(file, top, "");

    struct stat status {};
    if (credentials && ::stat(path.c_str(), &status) == 0 && (status.st_mode & 044) != 0) {
        warnings << "ptzhost: " << path << " holds credentials (a stream's user:password) and others may read it: "
                 << "chmod 600 " << path << '\n';
    }
}

}  // namespace ptzhost
