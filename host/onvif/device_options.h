// Reading what a user says of one device for ONVIF (serve's --stream,
// --snapshot, --video and --home-preset): each text checked before the
// endpoint starts, with the reason when refused.
#pragma once

#include "onvif/services.h"

#include <optional>
#include <string>
#include <string_view>

namespace pddll::host::onvif {

// "1920x1080@25" into the video's width, height and frame rate (16..8192 by
// 16..8192, 1..240 frames a second); the reason when it is none.
std::optional<std::string> readVideoMode(std::string_view text, DeviceVideo &video);
// A stream URI (rtsp://, rtsps://, http://, https://) or a snapshot URI
// (http://, https://) with a host, of printable ASCII without blanks (so
// that it is sound XML as it is); the reason when refused.
std::optional<std::string> checkStreamUri(std::string_view uri);
std::optional<std::string> checkSnapshotUri(std::string_view uri);

}  // namespace pddll::host::onvif
