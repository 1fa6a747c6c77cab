// The device service: the clock, what the device is, where its services are
// and its scopes. One function an operation, one row in the table below.
#include "onvif/service_support.h"

#include "onvif/host_network.h"

#include <cctype>
#include <cstdio>
#include <ctime>

namespace pddll::host::onvif {

namespace {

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
    addText(info, "tds:SerialNumber", call.options.identity.serialNumber);
    addText(info, "tds:HardwareId", models.empty() ? "PTZ" : xmlSafe(models.front()));
    call.finish(envelope);
}

void getCapabilities(ServiceCall &call) {
    const std::string category = call.argument("Category");
    const bool all = category.empty() || category == "All";
    if (!all && category != "Device" && category != "Events" && category != "Media" && category != "PTZ") {
        return call.fail({SoapFault::receiver, {"ActionNotSupported", "NoSuchService"}, "this device has no " + shown(category) + " service"});
    }
    ResponseEnvelope envelope;
    pugi::xml_node capabilities = envelope.body().append_child("tds:GetCapabilitiesResponse").append_child("tds:Capabilities");
    if (all || category == "Device") addText(capabilities.append_child("tt:Device"), "tt:XAddr", call.baseAddress + kDeviceServicePath);
    if (all || category == "Events") {
        pugi::xml_node events = capabilities.append_child("tt:Events");
        addText(events, "tt:XAddr", call.baseAddress + kEventsServicePath);
        addText(events, "tt:WSSubscriptionPolicySupport", "false");
        addText(events, "tt:WSPullPointSupport", "true");
        addText(events, "tt:WSPausableSubscriptionManagerInterfaceSupport", "false");
    }
    if (all || category == "Media") {
        pugi::xml_node media = capabilities.append_child("tt:Media");
        addText(media, "tt:XAddr", call.baseAddress + kMediaServicePath);
        // A stream is the camera's: RTSP's own ways of carrying RTP, unicast.
        bool anyStream = false;
        for (const auto &[device, options] : call.options.devices) anyStream = anyStream || !options.video.streamUri.empty();
        pugi::xml_node streaming = media.append_child("tt:StreamingCapabilities");
        addText(streaming, "tt:RTPMulticast", "false");
        addText(streaming, "tt:RTP_TCP", anyStream ? "true" : "false");
        addText(streaming, "tt:RTP_RTSP_TCP", anyStream ? "true" : "false");
    }
    if (all || category == "PTZ") addText(capabilities.append_child("tt:PTZ"), "tt:XAddr", call.baseAddress + kPtzServicePath);
    call.finish(envelope);
}

void getServices(ServiceCall &call) {
    const std::string include = call.argument("IncludeCapability");
    const bool withCapabilities = include == "true" || include == "1";
    ResponseEnvelope envelope;
    pugi::xml_node services = envelope.body().append_child("tds:GetServicesResponse");
    const struct { const char *uri, *path; int major, minor; } offered[] = {
        {ns::kDevice, kDeviceServicePath, 2, 0}, {ns::kMedia, kMediaServicePath, 2, 0}, {ns::kPtz, kPtzServicePath, 2, 0},
        {ns::kEvents, kEventsServicePath, 2, 0}};
    for (const auto &service : offered) {
        pugi::xml_node node = services.append_child("tds:Service");
        addText(node, "tds:Namespace", service.uri);
        addText(node, "tds:XAddr", call.baseAddress + service.path);
        if (withCapabilities) {
            pugi::xml_node capabilities = node.append_child("tds:Capabilities");
            if (service.uri == ns::kDevice) addDeviceServiceCapabilities(capabilities);
            else if (service.uri == ns::kMedia) addMediaServiceCapabilities(capabilities, call);
            else if (service.uri == ns::kPtz) addPtzServiceCapabilities(capabilities);
            else addEventsServiceCapabilities(capabilities, call);
        }
        pugi::xml_node version = node.append_child("tds:Version");
        addText(version, "tt:Major", std::to_string(service.major));
        addText(version, "tt:Minor", std::to_string(service.minor));
    }
    call.finish(envelope);
}

void getScopes(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node scopes = envelope.body().append_child("tds:GetScopesResponse");
    for (const std::string &item : scopeItems(call.core.driver(), call.options)) {
        pugi::xml_node scope = scopes.append_child("tds:Scopes");
        addText(scope, "tt:ScopeDef", "Fixed");
        addText(scope, "tt:ScopeItem", item);
    }
    call.finish(envelope);
}

// "127.0.0.1" of "http://127.0.0.1:8000", "::1" of "http://[::1]:8000".
std::string hostOf(const std::string &baseAddress) {
    std::string_view rest = baseAddress;
    if (const size_t scheme = rest.find("://"); scheme != std::string_view::npos) rest.remove_prefix(scheme + 3);
    if (!rest.empty() && rest.front() == '[') return std::string(rest.substr(1, rest.find(']') - 1));
    return std::string(rest.substr(0, rest.find(':')));
}

void getNetworkInterfaces(ServiceCall &call) {
    const std::optional<HostInterface> reached = interfaceHolding(hostOf(call.baseAddress));
    if (!reached) {
        return call.fail({SoapFault::receiver, {"Action"}, "the interface this request came in on is not found on the host"});
    }
    ResponseEnvelope envelope;
    pugi::xml_node interface = envelope.body().append_child("tds:GetNetworkInterfacesResponse").append_child("tds:NetworkInterfaces");
    interface.append_attribute("token") = xmlSafe(reached->name, 64).c_str();
    addText(interface, "tt:Enabled", "true");
    pugi::xml_node info = interface.append_child("tt:Info");
    addText(info, "tt:Name", xmlSafe(reached->name, 64));
    // The endpoint's own address when it has one: two serves on one interface are two devices.
    addText(info, "tt:HwAddress", call.options.identity.hwAddress.empty() ? reached->hwAddress : call.options.identity.hwAddress);
    if (reached->mtu > 0) addText(info, "tt:MTU", std::to_string(reached->mtu));
    pugi::xml_node ip = interface.append_child(reached->ipv6 ? "tt:IPv6" : "tt:IPv4");
    addText(ip, "tt:Enabled", "true");
    pugi::xml_node config = ip.append_child("tt:Config");
    if (reached->ipv6) addText(config, "tt:DHCP", "Off");
    pugi::xml_node manual = config.append_child("tt:Manual");
    addText(manual, "tt:Address", reached->address);
    addText(manual, "tt:PrefixLength", std::to_string(reached->prefixLength));
    if (!reached->ipv6) addText(config, "tt:DHCP", "false");
    call.finish(envelope);
}

void getHostname(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node information = envelope.body().append_child("tds:GetHostnameResponse").append_child("tds:HostnameInformation");
    addText(information, "tt:FromDHCP", "false");
    addText(information, "tt:Name", xmlSafe(hostName(), 255));
    call.finish(envelope);
}

void getNtp(ServiceCall &call) {
    // The host keeps its own clock; ONVIF is told of no time server.
    ResponseEnvelope envelope;
    addText(envelope.body().append_child("tds:GetNTPResponse").append_child("tds:NTPInformation"), "tt:FromDHCP", "false");
    call.finish(envelope);
}

void getDns(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node information = envelope.body().append_child("tds:GetDNSResponse").append_child("tds:DNSInformation");
    addText(information, "tt:FromDHCP", "false");
    for (const std::string &server : nameServers()) {
        const bool v6 = server.find(':') != std::string::npos;
        pugi::xml_node manual = information.append_child("tt:DNSManual");
        addText(manual, "tt:Type", v6 ? "IPv6" : "IPv4");
        addText(manual, v6 ? "tt:IPv6Address" : "tt:IPv4Address", server);
    }
    call.finish(envelope);
}

void getNetworkProtocols(ServiceCall &call) {
    const size_t colon = call.baseAddress.rfind(':');
    ResponseEnvelope envelope;
    pugi::xml_node protocol = envelope.body().append_child("tds:GetNetworkProtocolsResponse").append_child("tds:NetworkProtocols");
    addText(protocol, "tt:Name", "HTTP");
    addText(protocol, "tt:Enabled", "true");
    addText(protocol, "tt:Port", colon == std::string::npos ? "80" : call.baseAddress.substr(colon + 1));
    call.finish(envelope);
}

void getDiscoveryMode(ServiceCall &call) {
    ResponseEnvelope envelope;
    addText(envelope.body().append_child("tds:GetDiscoveryModeResponse"), "tds:DiscoveryMode", "NonDiscoverable");
    call.finish(envelope);
}

void getServiceCapabilities(ServiceCall &call) {
    ResponseEnvelope envelope;
    addDeviceServiceCapabilities(envelope.body().append_child("tds:GetServiceCapabilitiesResponse"));
    call.finish(envelope);
}

// The host's network, clock, users and life are the host's own: ONVIF reads them only.
void refuseHostSetting(ServiceCall &call) {
    call.fail({SoapFault::sender, {"OperationProhibited"},
               "ptzhost does not change the host's network, clock, users or state: " + shown(call.request.name) +
                   " is refused; set it on the host itself"});
}

const HandlerRow kDeviceOperations[] = {
    {"GetNetworkInterfaces", getNetworkInterfaces},
    {"GetHostname", getHostname},
    {"GetNTP", getNtp},
    {"GetDNS", getDns},
    {"GetNetworkProtocols", getNetworkProtocols},
    {"GetDiscoveryMode", getDiscoveryMode},
    {"GetServiceCapabilities", getServiceCapabilities},
    {"SetNetworkInterfaces", refuseHostSetting},
    {"SetHostname", refuseHostSetting},
    {"SetHostnameFromDHCP", refuseHostSetting},
    {"SetNTP", refuseHostSetting},
    {"SetDNS", refuseHostSetting},
    {"SetNetworkProtocols", refuseHostSetting},
    {"SetNetworkDefaultGateway", refuseHostSetting},
    {"SetZeroConfiguration", refuseHostSetting},
    {"SetIPAddressFilter", refuseHostSetting},
    {"AddIPAddressFilter", refuseHostSetting},
    {"RemoveIPAddressFilter", refuseHostSetting},
    {"SetDynamicDNS", refuseHostSetting},
    {"SetDiscoveryMode", refuseHostSetting},
    {"SetSystemDateAndTime", refuseHostSetting},
    {"SetSystemFactoryDefault", refuseHostSetting},
    {"SystemReboot", refuseHostSetting},
    {"CreateUsers", refuseHostSetting},
    {"DeleteUsers", refuseHostSetting},
    {"SetUser", refuseHostSetting},
    {"GetSystemDateAndTime", getSystemDateAndTime},
    {"GetDeviceInformation", getDeviceInformation},
    {"GetCapabilities", getCapabilities},
    {"GetServices", getServices},
    {"GetScopes", getScopes},
};

}  // namespace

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

}  // namespace

std::vector<std::string> scopeItems(const devices::DriverDescription &driver, const ServiceOptions &options) {
    std::vector<std::string> items = {"onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/name/" + scopePart(options.manufacturer)};
    for (const auto &[device, each] : options.devices) {
        if (!each.video.streamUri.empty()) {
            items.push_back("onvif://www.onvif.org/type/video_encoder");
            items.push_back("onvif://www.onvif.org/Profile/Streaming");
            break;
        }
    }
    for (const std::string &model : driver.models) items.push_back("onvif://www.onvif.org/hardware/" + scopePart(model));
    items.push_back("onvif://www.onvif.org/location/" + scopePart(options.location.empty() ? hostName() : options.location));
    return items;
}

void addDeviceServiceCapabilities(pugi::xml_node parent) {
    pugi::xml_node capabilities = parent.append_child("tds:Capabilities");
    pugi::xml_node network = capabilities.append_child("tds:Network");
    for (const char *flag : {"IPFilter", "ZeroConfiguration", "IPVersion6", "DynDNS", "Dot11Configuration", "HostnameFromDHCP"}) {
        network.append_attribute(flag) = "false";
    }
    network.append_attribute("NTP") = "0";
    pugi::xml_node security = capabilities.append_child("tds:Security");
    security.append_attribute("UsernameToken") = "true";
    security.append_attribute("HttpDigest") = "false";
    pugi::xml_node system = capabilities.append_child("tds:System");
    for (const char *flag : {"DiscoveryResolve", "DiscoveryBye", "RemoteDiscovery", "SystemBackup", "SystemLogging", "FirmwareUpgrade"}) {
        system.append_attribute(flag) = "false";
    }
}

void answerDeviceService(ServiceCall &call) {
    if (const Handler handler = handlerFor(kDeviceOperations, call.request.name)) return handler(call);
    call.fail(faults::actionNotSupported("the device service has no operation " + shown(call.request.name)));
}

}  // namespace pddll::host::onvif
