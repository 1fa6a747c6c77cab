// The checks of serve's per-device ONVIF options.
#include "onvif/device_options.h"

#include <charconv>
#include <initializer_list>

namespace pddll::host::onvif {

namespace {

std::optional<unsigned> numberIn(std::string_view text, unsigned low, unsigned high) {
    unsigned value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || value < low || value > high) return std::nullopt;
    return value;
}

std::optional<std::string> checkUri(std::string_view uri, std::initializer_list<std::string_view> schemes, const char *what) {
    constexpr size_t kLongest = 1024;
    if (uri.size() > kLongest) return std::string(what) + " is over " + std::to_string(kLongest) + " characters";
    for (const char c : uri) {
        if (c <= ' ' || c > '~') return std::string(what) + " holds a blank, a control or a non-ASCII character: percent-encode it";
    }
    for (const std::string_view scheme : schemes) {
        if (uri.substr(0, scheme.size()) == scheme && uri.size() > scheme.size() && uri[scheme.size()] != '/') return std::nullopt;
    }
    std::string names;
    for (const std::string_view scheme : schemes) names += (names.empty() ? "" : ", ") + std::string(scheme);
    return std::string(what) + " must start with " + names + " and name a host";
}

}  // namespace

std::optional<std::string> readVideoMode(std::string_view text, DeviceVideo &video) {
    const size_t by = text.find('x'), at = text.find('@');
    const std::string refused = "the video is WIDTHxHEIGHT@FPS (1920x1080@25), not '" + std::string(text.substr(0, 64)) + "'";
    if (by == std::string_view::npos || at == std::string_view::npos || at < by) return refused;
    const auto width = numberIn(text.substr(0, by), 16, 8192);
    const auto height = numberIn(text.substr(by + 1, at - by - 1), 16, 8192);
    const auto rate = numberIn(text.substr(at + 1), 1, 240);
    if (!width || !height || !rate) return refused;
    video.width = *width;
    video.height = *height;
    video.framesPerSecond = *rate;
    return std::nullopt;
}

std::optional<std::string> checkStreamUri(std::string_view uri) {
    return checkUri(uri, {"rtsp://", "rtsps://", "http://", "https://"}, "the stream URI");
}

std::optional<std::string> checkSnapshotUri(std::string_view uri) {
    return checkUri(uri, {"http://", "https://"}, "the snapshot URI");
}

}  // namespace pddll::host::onvif
