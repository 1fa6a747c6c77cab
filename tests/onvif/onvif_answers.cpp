// onvif_answers: every operation of the services answered over the tests'
// fake core (device 1 with a stream, a snapshot and a home preset; device 2
// PTZ only), each answer and fault written to a file of its own for a
// schema validator to read; the endpoint's refusals of credentials; and
// discovery's messages (Hello, Bye, a whole ProbeMatch, one without its
// Scopes, a ResolveMatch). A test double: no driver is loaded.
//   onvif_answers FOLDER    writes FOLDER/NAME.xml, one a request below, and FOLDER/Discovery*.xml
#include "onvif/discovery.h"
#include "onvif/services.h"
#include "onvif/http_digest.h"
#include "onvif/soap_request.h"
#include "onvif/username_token.h"

#include "fake_core.h"
#include "soap_client.h"

#include <ctime>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace pddll::host::onvif;

const std::string kProfile = "<tptz:ProfileToken>profile_1</tptz:ProfileToken>";
const std::string kMediaProfile = "<trt:ProfileToken>profile_1</trt:ProfileToken>";
const std::string kSetup = "<trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP</tt:Protocol>"
                           "</tt:Transport></trt:StreamSetup>";

const std::string kEvents = " xmlns:tev='http://www.onvif.org/ver10/events/wsdl'";
const std::string kNotification = " xmlns:wsnt='http://docs.oasis-open.org/wsn/b-2'";
// The first pull point the answers' services make.
const std::string kPullPoint = std::string(kEventSubscriptionPathPrefix) + "1";

const struct {
    const char *name;
    std::string operation;
    std::string path = kDeviceServicePath;  // where it is sent
} kRequests[] = {
    {"GetSystemDateAndTime", "<tds:GetSystemDateAndTime/>"},
    {"GetDeviceInformation", "<tds:GetDeviceInformation/>"},
    {"GetCapabilities", "<tds:GetCapabilities><tds:Category>All</tds:Category></tds:GetCapabilities>"},
    {"GetServices", "<tds:GetServices><tds:IncludeCapability>true</tds:IncludeCapability></tds:GetServices>"},
    {"GetScopes", "<tds:GetScopes/>"},
    {"GetNetworkInterfaces", "<tds:GetNetworkInterfaces/>"},
    {"GetHostname", "<tds:GetHostname/>"},
    {"GetNTP", "<tds:GetNTP/>"},
    {"GetDNS", "<tds:GetDNS/>"},
    {"GetNetworkProtocols", "<tds:GetNetworkProtocols/>"},
    {"GetDiscoveryMode", "<tds:GetDiscoveryMode/>"},
    {"DeviceGetServiceCapabilities", "<tds:GetServiceCapabilities/>"},
    {"SetHostnameFault", "<tds:SetHostname><tds:Name>x</tds:Name></tds:SetHostname>"},
    {"GetProfiles", "<trt:GetProfiles/>"},
    {"GetProfile", "<trt:GetProfile>" + kMediaProfile + "</trt:GetProfile>"},
    {"GetVideoSources", "<trt:GetVideoSources/>"},
    {"GetVideoSourceConfigurations", "<trt:GetVideoSourceConfigurations/>"},
    {"GetVideoSourceConfiguration",
     "<trt:GetVideoSourceConfiguration><trt:ConfigurationToken>video_source_config_1</trt:ConfigurationToken></trt:GetVideoSourceConfiguration>"},
    {"GetVideoSourceConfigurationOptions", "<trt:GetVideoSourceConfigurationOptions>" + kMediaProfile + "</trt:GetVideoSourceConfigurationOptions>"},
    {"GetVideoEncoderConfigurations", "<trt:GetVideoEncoderConfigurations/>"},
    {"GetVideoEncoderConfiguration",
     "<trt:GetVideoEncoderConfiguration><trt:ConfigurationToken>h264_1</trt:ConfigurationToken></trt:GetVideoEncoderConfiguration>"},
    {"GetVideoEncoderConfigurationOptions", "<trt:GetVideoEncoderConfigurationOptions>" + kMediaProfile + "</trt:GetVideoEncoderConfigurationOptions>"},
    {"GetStreamUri", "<trt:GetStreamUri>" + kSetup + kMediaProfile + "</trt:GetStreamUri>"},
    {"GetSnapshotUri", "<trt:GetSnapshotUri>" + kMediaProfile + "</trt:GetSnapshotUri>"},
    {"MediaGetServiceCapabilities", "<trt:GetServiceCapabilities/>"},
    {"GetStreamUriFault", "<trt:GetStreamUri>" + kSetup + "<trt:ProfileToken>profile_2</trt:ProfileToken></trt:GetStreamUri>"},
    {"PtzGetServiceCapabilities", "<tptz:GetServiceCapabilities/>"},
    {"GetNodes", "<tptz:GetNodes/>"},
    {"GetNode", "<tptz:GetNode><tptz:NodeToken>node_profile_2</tptz:NodeToken></tptz:GetNode>"},
    {"GetConfigurations", "<tptz:GetConfigurations/>"},
    {"GetConfiguration", "<tptz:GetConfiguration><tptz:PTZConfigurationToken>ptz_profile_1</tptz:PTZConfigurationToken></tptz:GetConfiguration>"},
    {"GetConfigurationOptions",
     "<tptz:GetConfigurationOptions><tptz:ConfigurationToken>ptz_profile_2</tptz:ConfigurationToken></tptz:GetConfigurationOptions>"},
    {"ContinuousMove", "<tptz:ContinuousMove>" + kProfile + "<tptz:Velocity><tt:PanTilt x='0.5' y='0'/></tptz:Velocity></tptz:ContinuousMove>"},
    {"GetStatusMoving", "<tptz:GetStatus>" + kProfile + "</tptz:GetStatus>"},
    {"Stop", "<tptz:Stop>" + kProfile + "</tptz:Stop>"},
    {"AbsoluteMove", "<tptz:AbsoluteMove><tptz:ProfileToken>profile_2</tptz:ProfileToken><tptz:Position><tt:PanTilt x='0.5' y='0.1'/>"
                     "</tptz:Position></tptz:AbsoluteMove>"},
    {"RelativeMove", "<tptz:RelativeMove><tptz:ProfileToken>profile_2</tptz:ProfileToken><tptz:Translation><tt:Zoom x='0.5'/>"
                     "</tptz:Translation></tptz:RelativeMove>"},
    {"GetStatusPosition", "<tptz:GetStatus><tptz:ProfileToken>profile_2</tptz:ProfileToken></tptz:GetStatus>"},
    {"SetPreset", "<tptz:SetPreset>" + kProfile + "<tptz:PresetName>Door</tptz:PresetName></tptz:SetPreset>"},
    {"GetPresets", "<tptz:GetPresets>" + kProfile + "</tptz:GetPresets>"},
    {"GotoPreset", "<tptz:GotoPreset>" + kProfile + "<tptz:PresetToken>1</tptz:PresetToken></tptz:GotoPreset>"},
    {"RemovePreset", "<tptz:RemovePreset>" + kProfile + "<tptz:PresetToken>1</tptz:PresetToken></tptz:RemovePreset>"},
    {"GotoPresetFault", "<tptz:GotoPreset>" + kProfile + "<tptz:PresetToken>1</tptz:PresetToken></tptz:GotoPreset>"},
    {"SetHomePosition", "<tptz:SetHomePosition>" + kProfile + "</tptz:SetHomePosition>"},
    {"GotoHomePosition", "<tptz:GotoHomePosition>" + kProfile + "</tptz:GotoHomePosition>"},
    {"SendAuxiliaryCommand", "<tptz:SendAuxiliaryCommand>" + kProfile + "<tptz:AuxiliaryData>Jump</tptz:AuxiliaryData></tptz:SendAuxiliaryCommand>"},
    {"UnknownOperationFault", "<tptz:Frobnicate/>"},
    {"EventsGetServiceCapabilities", "<tev:GetServiceCapabilities" + kEvents + "/>", kEventsServicePath},
    {"GetEventProperties", "<tev:GetEventProperties" + kEvents + "/>", kEventsServicePath},
    {"CreatePullPointSubscription", "<tev:CreatePullPointSubscription" + kEvents + "><tev:InitialTerminationTime>PT60S"
                                    "</tev:InitialTerminationTime></tev:CreatePullPointSubscription>", kEventsServicePath},
    {"PullMessages", "<tev:PullMessages" + kEvents + "><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit>"
                     "</tev:PullMessages>", kPullPoint},
    {"SetSynchronizationPoint", "<tev:SetSynchronizationPoint" + kEvents + "/>", kPullPoint},
    {"Renew", "<wsnt:Renew" + kNotification + "><wsnt:TerminationTime>PT120S</wsnt:TerminationTime></wsnt:Renew>", kPullPoint},
    {"Unsubscribe", "<wsnt:Unsubscribe" + kNotification + "/>", kPullPoint},
    {"PullMessagesFault", "<tev:PullMessages" + kEvents + "><tev:Timeout>PT0S</tev:Timeout><tev:MessageLimit>10</tev:MessageLimit>"
                          "</tev:PullMessages>", kPullPoint},
};

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::cerr << "usage: onvif_answers FOLDER\n";
        return 2;
    }
    testing::FakeCore core;
    ServiceOptions options;
    DeviceOptions first;
    first.video.streamUri = "rtsp://192.0.2.10:554/main";
    first.video.snapshotUri = "http://192.0.2.10/snapshot.jpg";
    first.video.h264Profile = "Baseline";  // as read from a stream
    first.homePreset = 7;
    options.devices["1"] = first;
    options.identity = deriveIdentity(machineId(), "0.0.0.0", 8000);  // serve's serial number and hardware address
    OnvifServices services(core, options);
    int failures = 0;
    for (const auto &request : kRequests) {
        const RequestRead read = readSoapRequest(testing::envelope(request.operation, std::nullopt));
        if (!read.request) {
            std::cerr << request.name << ": not read: " << read.fault.reason << "\n";
            ++failures;
            continue;
        }
        int answers = 0;
        services.answer(*read.request, "http://127.0.0.1:8000", request.path, [&](ServiceAnswer answer) {
            ++answers;
            std::ofstream(std::string(argv[1]) + "/" + request.name + ".xml") << answer.envelope;
        });
        if (answers != 1) {
            std::cerr << request.name << ": " << answers << " answers\n";
            ++failures;
        }
    }
    DiscoveryOptions discovered;
    discovered.endpointReference = options.identity.endpointReference;
    discovered.scopes = scopeItems(core.driver(), options);
    const std::string xaddr = discovery::deviceServiceUrl("192.0.2.1", 8000);
    const std::string probe =
        "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope' xmlns:w='http://schemas.xmlsoap.org/ws/2004/08/addressing' "
        "xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery'><e:Header><w:MessageID>urn:uuid:probe</w:MessageID></e:Header>"
        "<e:Body><d:Probe/></e:Body></e:Envelope>";
    const std::string resolve =
        "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope' xmlns:w='http://schemas.xmlsoap.org/ws/2004/08/addressing' "
        "xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery'><e:Header><w:MessageID>urn:uuid:resolve</w:MessageID></e:Header>"
        "<e:Body><d:Resolve><w:EndpointReference><w:Address>" + discovered.endpointReference +
        "</w:Address></w:EndpointReference></d:Resolve></e:Body></e:Envelope>";
    // Padded (a comment) so that the whole answer is within its bound, or only the one without Scopes.
    const auto padded = [](const std::string &request, size_t answerBytes) {
        const size_t wanted = (answerBytes + kMaxAnswerPerRequestByte - 1) / kMaxAnswerPerRequestByte;
        return request + "<!--" + std::string(wanted > request.size() + 7 ? wanted - request.size() - 7 : 0, 'p') + "-->";
    };
    const std::string whole = discovery::answerTo(padded(probe, 4096), discovered, xaddr, 3, 1);
    const struct {
        const char *name;
        std::string message;
        bool scoped;  // whether it holds the Scopes
    } messages[] = {
        {"DiscoveryHello", discovery::hello(discovered, xaddr, 1, 1), true},
        {"DiscoveryBye", discovery::bye(discovered, 2, 1), false},
        {"DiscoveryProbeMatches", whole, true},
        {"DiscoveryProbeMatchesWithoutScopes", discovery::answerTo(padded(probe, whole.size() - 1), discovered, xaddr, 4, 1), false},
        {"DiscoveryResolveMatches", discovery::answerTo(padded(resolve, 4096), discovered, xaddr, 5, 1), true},
    };
    for (const auto &[name, message, scoped] : messages) {
        if (message.empty() || (message.find("<d:Scopes>") != std::string::npos) != scoped) {
            std::cerr << name << ": not the message wanted: " << message << "\n";
            ++failures;
        }
        std::ofstream(std::string(argv[1]) + "/" + name + ".xml") << message;
    }
    // The endpoint's refusals of a request's credentials, as it writes them.
    const Clock::time_point now = Clock::now();
    TokenVerifier verifier({testing::kUser, testing::kPassword});
    const auto signedAt = [&](Clock::time_point created) {
        const std::time_t seconds = Clock::to_time_t(created);
        char text[32];
        std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&seconds));
        const std::string nonce = "sixteen nonce by";
        return UsernameToken{testing::kUser, passwordDigest(nonce, text, testing::kPassword),
                             "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest",
                             base64Encode(nonce), text};
    };
    const UsernameToken fresh = signedAt(now);
    verifier.verify(fresh, "192.0.2.1", now, 1);
    DigestAuthenticator digest({testing::kUser, testing::kPassword});
    const struct {
        const char *name;
        std::optional<SoapFault> fault;
    } kRefusals[] = {
        {"ClockSkewFault", verifier.verify(signedAt(now - std::chrono::minutes(20)), "192.0.2.1", now, 1)},
        {"ReplayedTokenFault", verifier.verify(fresh, "192.0.2.2", now, 2)},
        {"DigestRefusedFault",
         faults::notAuthorized(digest.verify("POST", "/onvif/device_service", "Digest username=\"x\"", std::chrono::steady_clock::now()).reason)},
    };
    for (const auto &refusal : kRefusals) {
        if (!refusal.fault) {
            std::cerr << refusal.name << ": not refused\n";
            ++failures;
            continue;
        }
        std::ofstream(std::string(argv[1]) + "/" + refusal.name + ".xml") << faultEnvelope(*refusal.fault);
    }
    return failures == 0 ? 0 : 1;
}
