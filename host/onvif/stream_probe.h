// Reading a camera's stream once, at serve's start, for what a profile
// advertises of it: its size, frame rate and H264 profile (libavformat and
// libavcodec), within a bound of time.
#pragma once

#include "onvif/services.h"

#include <chrono>
#include <optional>
#include <string>

namespace pddll::host::onvif {

struct StreamReading {
    std::optional<DeviceVideo> video;  // the stream's size, rate and profile (its URIs not set), or
    std::string fault;                 // why it could not be read
};

// Opens the stream and reads its first video track's parameters, giving up
// after `bound`. Never throws.
StreamReading readStream(const std::string &uri, std::chrono::milliseconds bound);

// "1280x720@30, H264 Baseline": what the video advertises, for a warning.
std::string videoText(const DeviceVideo &video);

}  // namespace pddll::host::onvif
