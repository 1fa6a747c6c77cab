// SendAuxiliaryCommand and AbsoluteMove as libonvif would send them: libonvif
// has no function for them, so this builds the request with libonvif's own exported plumbing
// (its WS-Security digest header and its HTTP), as its other PTZ calls do.
#pragma once

#include <onvif.h>

namespace pddll::host::onvif::testing {

// 0 when the endpoint answered without a fault; data->last_error says why not.
int sendAuxiliaryCommand(OnvifData &data, const char *auxiliaryData);
// To ONVIF's generic position: pan and tilt -1..1, zoom 0..1.
int absoluteMove(OnvifData &data, float pan, float tilt, float zoom);

}  // namespace pddll::host::onvif::testing
