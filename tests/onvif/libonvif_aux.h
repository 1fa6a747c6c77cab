// SendAuxiliaryCommand as libonvif would send it: libonvif has no function
// for it, so this builds the request with libonvif's own exported plumbing
// (its WS-Security digest header and its HTTP), as its other PTZ calls do.
#pragma once

#include <onvif.h>

namespace pddll::host::onvif::testing {

// 0 when the endpoint answered without a fault; data->last_error says why not.
int sendAuxiliaryCommand(OnvifData &data, const char *auxiliaryData);

}  // namespace pddll::host::onvif::testing
