// ptzhost serve's configuration file (--config FILE, TOML): the driver, the
// serve-wide options that have flags, and each device as a [[device]] table.
// The flags given beside it override its values.
#pragma once

#include "ptzhost/commands.h"

#include <ostream>
#include <string>

namespace ptzhost {

// Reads FILE into `options` as the flags would set them: each key of the
// file's top level and of [onvif] is a flag's name without its dashes
// (listen, token-file, host-names, state, queue, ...), each [[device]] a
// --device with its own (uri, name, model, moves, stream, snapshot, video,
// home-preset), in order. Throws UsageError naming FILE, the line and the
// column of what is wrong (a key no flag has, a value of the wrong type, a
// device without its uri). Says on `warnings` when others may read a file
// that holds credentials (a stream or snapshot URI with user:password@).
// `withOnvif`: whether this build has the ONVIF endpoint (else [onvif] and
// the devices' ONVIF keys are refused).
void readServeConfig(const std::string &path, ServeOptions &options, std::ostream &warnings, bool withOnvif);

}  // namespace ptzhost
