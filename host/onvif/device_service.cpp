// The device service: the clock, what the device is, where its services are
// and its scopes. One function an operation, one row in the table below.
#include "onvif/service_support.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace pddll::host::onvif {

namespace {

// A percent-encoded scope item part: models may hold any character.
std::string scopePart(const std::string &text) {
    std::string encoded;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += char(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            encoded += escape;
        }
    }
    return encoded;
}

void getSystemDateAndTime(ServiceCall &call) {
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    ResponseEnvelope envelope;
    pugi::xml_node time = envelope.body().append_child("tds:GetSystemDateAndTimeResponse").append_child("tds:SystemDateAndTime");
    addText(time, "tt:DateTimeType", "Manual");
    addText(time, "tt:DaylightSavings", "false");
    addText(time.append_child("tt:TimeZone"), "tt:TZ", "UTC0");
    pugi::xml_node utcNode = time.append_child("tt:UTCDateTime");
    pugi::xml_node clock = utcNode.append_child("tt:Time");
    addText(clock, "tt:Hour", std::to_string(utc.tm_hour));
    addText(clock, "tt:Minute", std::to_string(utc.tm_min));
    addText(clock, "tt:Second", std::to_string(utc.tm_sec));
    pugi::xml_node date = utcNode.append_child("tt:Date");
    addText(date, "tt:Year", std::to_string(utc.tm_year + 1900));
    addText(date, "tt:Month", std::to_string(utc.tm_mon + 1));
    addText(date, "tt:Day", std::to_string(utc.tm_mday));
    call.finish(envelope);
}

void getDeviceInformation(ServiceCall &call) {
    const std::vector<std::string> &models = call.core.driver().models;
    std::string model;
    for (const std::string &each : models) model += (model.empty() ? "" : ", ") + each;
    ResponseEnvelope envelope;
    pugi::xml_node info = envelope.body().append_child("tds:GetDeviceInformationResponse");
    addText(info, "tds:Manufacturer", xmlSafe(call.options.manufacturer));
    addText(info, "tds:Model", model.empty() ? "PTZ" : xmlSafe(model));
    addText(info, "tds:FirmwareVersion", xmlSafe(call.options.firmwareVersion));
    addText(info, "tds:SerialNumber", "1");
    addText(info, "tds:HardwareId", models.empty() ? "PTZ" : xmlSafe(models.front()));
    call.finish(envelope);
}

void getCapabilities(ServiceCall &call) {
    const std::string category = call.argument("Category");
    const bool all = category.empty() || category == "All";
    if (!all && category != "Device" && category != "Media" && category != "PTZ") {
        return call.fail({SoapFault::receiver, {"ActionNotSupported", "NoSuchService"}, "this device has no " + shown(category) + " service"});
    }
    ResponseEnvelope envelope;
    pugi::xml_node capabilities = envelope.body().append_child("tds:GetCapabilitiesResponse").append_child("tds:Capabilities");
    if (all || category == "Device") addText(capabilities.append_child("tt:Device"), "tt:XAddr", call.baseAddress + kDeviceServicePath);
    if (all || category == "Media") {
        pugi::xml_node media = capabilities.append_child("tt:Media");
        addText(media, "tt:XAddr", call.baseAddress + kMediaServicePath);
        pugi::xml_node streaming = media.append_child("tt:StreamingCapabilities");
        addText(streaming, "tt:RTPMulticast", "false");
        addText(streaming, "tt:RTP_TCP", "false");
        addText(streaming, "tt:RTP_RTSP_TCP", "false");
    }
    if (all || category == "PTZ") addText(capabilities.append_child("tt:PTZ"), "tt:XAddr", call.baseAddress + kPtzServicePath);
    call.finish(envelope);
}

void getServices(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node services = envelope.body().append_child("tds:GetServicesResponse");
    const struct { const char *uri, *path; int major, minor; } offered[] = {
        {ns::kDevice, kDeviceServicePath, 2, 0}, {ns::kMedia, kMediaServicePath, 2, 0}, {ns::kPtz, kPtzServicePath, 2, 0}};
    for (const auto &service : offered) {
        pugi::xml_node node = services.append_child("tds:Service");
        addText(node, "tds:Namespace", service.uri);
        addText(node, "tds:XAddr", call.baseAddress + service.path);
        pugi::xml_node version = node.append_child("tds:Version");
        addText(version, "tt:Major", std::to_string(service.major));
        addText(version, "tt:Minor", std::to_string(service.minor));
    }
    call.finish(envelope);
}

void getScopes(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node scopes = envelope.body().append_child("tds:GetScopesResponse");
    std::vector<std::string> items = {"onvif://www.onvif.org/type/ptz",
                                      "onvif://www.onvif.org/name/" + scopePart(call.options.manufacturer)};
    for (const std::string &model : call.core.driver().models) items.push_back("onvif://www.onvif.org/hardware/" + scopePart(model));
    for (const std::string &item : items) {
        pugi::xml_node scope = scopes.append_child("tds:Scopes");
        addText(scope, "tt:ScopeDef", "Fixed");
        addText(scope, "tt:ScopeItem", item);
    }
    call.finish(envelope);
}

const HandlerRow kDeviceOperations[] = {
    {"GetSystemDateAndTime", getSystemDateAndTime},
    {"GetDeviceInformation", getDeviceInformation},
    {"GetCapabilities", getCapabilities},
    {"GetServices", getServices},
    {"GetScopes", getScopes},
};

}  // namespace

void answerDeviceService(ServiceCall &call) {
    if (const Handler handler = handlerFor(kDeviceOperations, call.request.name)) return handler(call);
    call.fail(faults::actionNotSupported("the device service has no operation " + shown(call.request.name)));
}

}  // namespace pddll::host::onvif
