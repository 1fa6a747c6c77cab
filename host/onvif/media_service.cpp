// The media service: one profile a device, with the device's PTZ
// configuration. One function an operation, one row in the table below.
#include "onvif/service_support.h"

namespace pddll::host::onvif {

namespace {

void addProfile(pugi::xml_node profileNode, const devices::DeviceState &device, const ServiceCall &call) {
    profileNode.append_attribute("token") = profileTokenOf(device.id).c_str();
    profileNode.append_attribute("fixed") = "true";
    addText(profileNode, "tt:Name", profileName(device));
    addPtzConfiguration(profileNode.append_child("tt:PTZConfiguration"), device, call);
}

void getProfiles(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("trt:GetProfilesResponse");
    for (const devices::DeviceState &device : call.core.devices()) addProfile(response.append_child("trt:Profiles"), device, call);
    call.finish(envelope);
}

void getProfile(ServiceCall &call) {
    const devices::DeviceState device = deviceNamed(call);
    ResponseEnvelope envelope;
    addProfile(envelope.body().append_child("trt:GetProfileResponse").append_child("trt:Profile"), device, call);
    call.finish(envelope);
}

const HandlerRow kMediaOperations[] = {
    {"GetProfiles", getProfiles},
    {"GetProfile", getProfile},
};

}  // namespace

void answerMediaService(ServiceCall &call) {
    if (const Handler handler = handlerFor(kMediaOperations, call.request.name)) return handler(call);
    call.fail(faults::actionNotSupported("this device has no video: the media service answers GetProfiles and GetProfile only"));
}

}  // namespace pddll::host::onvif
