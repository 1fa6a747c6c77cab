// The media service: one profile a device, with the device's PTZ
// configuration and, where the user said where its camera streams, a video
// source and an H264 encoder configuration for it. ptzhost only says where
// the stream is: it neither carries nor probes it. One function an
// operation, one row in the table below.
#include "onvif/service_support.h"

#include <set>

namespace pddll::host::onvif {

using devices::DeviceState;

namespace {

// Tokens of a device's video parts: "video_source_1", "video_source_config_1", "h264_1".
std::string sourceToken(const DeviceState &device) { return "video_source_" + device.id; }
std::string sourceConfigurationToken(const DeviceState &device) { return "video_source_config_" + device.id; }
std::string encoderToken(const DeviceState &device) { return "h264_" + device.id; }

// The device's video, when it has a stream.
const DeviceVideo *videoOf(const ServiceCall &call, const DeviceState &device) {
    const auto options = call.options.devices.find(device.id);
    if (options == call.options.devices.end() || options->second.video.streamUri.empty()) return nullptr;
    return &options->second.video;
}

void addSourceConfiguration(pugi::xml_node configuration, const DeviceState &device, const DeviceVideo &video) {
    configuration.append_attribute("token") = sourceConfigurationToken(device).c_str();
    addText(configuration, "tt:Name", profileName(device, "Camera of "));
    addText(configuration, "tt:UseCount", "1");
    addText(configuration, "tt:SourceToken", sourceToken(device));
    pugi::xml_node bounds = configuration.append_child("tt:Bounds");
    bounds.append_attribute("x") = 0;
    bounds.append_attribute("y") = 0;
    bounds.append_attribute("width") = video.width;
    bounds.append_attribute("height") = video.height;
}

void addEncoderConfiguration(pugi::xml_node configuration, const DeviceState &device, const DeviceVideo &video) {
    configuration.append_attribute("token") = encoderToken(device).c_str();
    addText(configuration, "tt:Name", profileName(device, "H264 of "));
    addText(configuration, "tt:UseCount", "1");
    addText(configuration, "tt:Encoding", "H264");
    pugi::xml_node resolution = configuration.append_child("tt:Resolution");
    addText(resolution, "tt:Width", std::to_string(video.width));
    addText(resolution, "tt:Height", std::to_string(video.height));
    addText(configuration, "tt:Quality", "5");
    pugi::xml_node rate = configuration.append_child("tt:RateControl");
    addText(rate, "tt:FrameRateLimit", std::to_string(video.framesPerSecond));
    addText(rate, "tt:EncodingInterval", "1");
    addText(rate, "tt:BitrateLimit", "0");
    pugi::xml_node h264 = configuration.append_child("tt:H264");
    addText(h264, "tt:GovLength", std::to_string(video.framesPerSecond));
    addText(h264, "tt:H264Profile", video.h264Profile);
    pugi::xml_node multicast = configuration.append_child("tt:Multicast");
    pugi::xml_node address = multicast.append_child("tt:Address");
    addText(address, "tt:Type", "IPv4");
    addText(address, "tt:IPv4Address", "0.0.0.0");
    addText(multicast, "tt:Port", "0");
    addText(multicast, "tt:TTL", "0");
    addText(multicast, "tt:AutoStart", "false");
    addText(configuration, "tt:SessionTimeout", "PT60S");
}

void addProfile(pugi::xml_node profileNode, const DeviceState &device, const ServiceCall &call) {
    profileNode.append_attribute("token") = profileTokenOf(device.id).c_str();
    profileNode.append_attribute("fixed") = "true";
    addText(profileNode, "tt:Name", profileName(device));
    if (const DeviceVideo *video = videoOf(call, device)) {
        addSourceConfiguration(profileNode.append_child("tt:VideoSourceConfiguration"), device, *video);
        addEncoderConfiguration(profileNode.append_child("tt:VideoEncoderConfiguration"), device, *video);
    }
    addPtzConfiguration(profileNode.append_child("tt:PTZConfiguration"), device, call);
}

void getProfiles(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("trt:GetProfilesResponse");
    for (const DeviceState &device : call.core.devices()) addProfile(response.append_child("trt:Profiles"), device, call);
    call.finish(envelope);
}

void getProfile(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    ResponseEnvelope envelope;
    addProfile(envelope.body().append_child("trt:GetProfileResponse").append_child("trt:Profile"), device, call);
    call.finish(envelope);
}

void getVideoSources(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("trt:GetVideoSourcesResponse");
    for (const DeviceState &device : call.core.devices()) {
        const DeviceVideo *video = videoOf(call, device);
        if (!video) continue;
        pugi::xml_node source = response.append_child("trt:VideoSources");
        source.append_attribute("token") = sourceToken(device).c_str();
        addText(source, "tt:Framerate", std::to_string(video->framesPerSecond));
        pugi::xml_node resolution = source.append_child("tt:Resolution");
        addText(resolution, "tt:Width", std::to_string(video->width));
        addText(resolution, "tt:Height", std::to_string(video->height));
    }
    call.finish(envelope);
}

// Each device with video, its configuration of the kind `add` writes.
void listConfigurations(ServiceCall &call, const char *response, void (*add)(pugi::xml_node, const DeviceState &, const DeviceVideo &)) {
    ResponseEnvelope envelope;
    pugi::xml_node list = envelope.body().append_child(response);
    for (const DeviceState &device : call.core.devices()) {
        if (const DeviceVideo *video = videoOf(call, device)) add(list.append_child("trt:Configurations"), device, *video);
    }
    call.finish(envelope);
}

// The device with video whose configuration of this kind the request's ConfigurationToken names.
DeviceState deviceOfConfiguration(const ServiceCall &call, std::string (*tokenOf)(const DeviceState &), const DeviceVideo *&video) {
    const std::string token = call.argument("ConfigurationToken");
    for (DeviceState &device : call.core.devices()) {
        video = videoOf(call, device);
        if (video && tokenOf(device) == token) return std::move(device);
    }
    throw Refused{faults::invalidArgVal("NoConfig", "no configuration has the token '" + shown(token) + "'")};
}

void getVideoSourceConfigurations(ServiceCall &call) {
    listConfigurations(call, "trt:GetVideoSourceConfigurationsResponse", addSourceConfiguration);
}

void getVideoEncoderConfigurations(ServiceCall &call) {
    listConfigurations(call, "trt:GetVideoEncoderConfigurationsResponse", addEncoderConfiguration);
}

void getVideoSourceConfiguration(ServiceCall &call) {
    const DeviceVideo *video = nullptr;
    const DeviceState device = deviceOfConfiguration(call, sourceConfigurationToken, video);
    ResponseEnvelope envelope;
    addSourceConfiguration(envelope.body().append_child("trt:GetVideoSourceConfigurationResponse").append_child("trt:Configuration"),
                           device, *video);
    call.finish(envelope);
}

void getVideoEncoderConfiguration(ServiceCall &call) {
    const DeviceVideo *video = nullptr;
    const DeviceState device = deviceOfConfiguration(call, encoderToken, video);
    ResponseEnvelope envelope;
    addEncoderConfiguration(envelope.body().append_child("trt:GetVideoEncoderConfigurationResponse").append_child("trt:Configuration"),
                            device, *video);
    call.finish(envelope);
}

// The device an options request is about: by its ConfigurationToken or its
// ProfileToken; nothing when it names neither (the options of every device).
std::optional<DeviceState> deviceOfOptions(const ServiceCall &call, std::string (*tokenOf)(const DeviceState &), const DeviceVideo *&video) {
    if (!call.argument("ConfigurationToken").empty()) return deviceOfConfiguration(call, tokenOf, video);
    if (call.argument("ProfileToken").empty()) return std::nullopt;
    DeviceState device = deviceNamed(call);
    video = videoOf(call, device);
    if (!video) throw Refused{{SoapFault::receiver, {"Action", "IncompleteConfiguration"}, "this profile has no video (serve's --stream)"}};
    return device;
}

void addRangeOf(pugi::xml_node parent, const char *name, unsigned min, unsigned max) {
    pugi::xml_node range = parent.append_child(name);
    addText(range, "tt:Min", std::to_string(min));
    addText(range, "tt:Max", std::to_string(max));
}

void getVideoSourceConfigurationOptions(ServiceCall &call) {
    const DeviceVideo *video = nullptr;
    const std::optional<DeviceState> device = deviceOfOptions(call, sourceConfigurationToken, video);
    ResponseEnvelope envelope;
    pugi::xml_node options = envelope.body().append_child("trt:GetVideoSourceConfigurationOptionsResponse").append_child("trt:Options");
    // The stream is as it is: its bounds are the whole picture, nothing else.
    pugi::xml_node bounds = options.append_child("tt:BoundsRange");
    addRangeOf(bounds, "tt:XRange", 0, 0);
    addRangeOf(bounds, "tt:YRange", 0, 0);
    addRangeOf(bounds, "tt:WidthRange", video ? video->width : 0, video ? video->width : 0);
    addRangeOf(bounds, "tt:HeightRange", video ? video->height : 0, video ? video->height : 0);
    for (const DeviceState &each : device ? std::vector<DeviceState>{*device} : call.core.devices()) {
        if (videoOf(call, each)) addText(options, "tt:VideoSourceTokensAvailable", sourceToken(each));
    }
    call.finish(envelope);
}

void getVideoEncoderConfigurationOptions(ServiceCall &call) {
    const DeviceVideo *video = nullptr;
    const std::optional<DeviceState> device = deviceOfOptions(call, encoderToken, video);
    ResponseEnvelope envelope;
    pugi::xml_node options = envelope.body().append_child("trt:GetVideoEncoderConfigurationOptionsResponse").append_child("trt:Options");
    addRangeOf(options, "tt:QualityRange", 5, 5);
    pugi::xml_node h264 = options.append_child("tt:H264");
    std::vector<const DeviceVideo *> videos;
    if (video) {
        videos.push_back(video);
    } else {
        for (const DeviceState &each : call.core.devices()) {
            if (const DeviceVideo *found = videoOf(call, each)) videos.push_back(found);
        }
    }
    unsigned lowestRate = 0, highestRate = 0;
    for (const DeviceVideo *each : videos) {
        pugi::xml_node resolution = h264.append_child("tt:ResolutionsAvailable");
        addText(resolution, "tt:Width", std::to_string(each->width));
        addText(resolution, "tt:Height", std::to_string(each->height));
        lowestRate = lowestRate == 0 ? each->framesPerSecond : std::min(lowestRate, each->framesPerSecond);
        highestRate = std::max(highestRate, each->framesPerSecond);
    }
    if (videos.empty()) {
        return call.fail({SoapFault::receiver, {"Action", "IncompleteConfiguration"}, "no profile has video (serve's --stream)"});
    }
    addRangeOf(h264, "tt:GovLengthRange", lowestRate, highestRate);
    addRangeOf(h264, "tt:FrameRateRange", lowestRate, highestRate);
    addRangeOf(h264, "tt:EncodingIntervalRange", 1, 1);
    std::set<std::string> profiles;
    for (const DeviceVideo *each : videos) {
        if (profiles.insert(each->h264Profile).second) addText(h264, "tt:H264ProfilesSupported", each->h264Profile);
    }
    call.finish(envelope);
}

void answerUri(ServiceCall &call, const char *response, const std::string &uri) {
    ResponseEnvelope envelope;
    pugi::xml_node media = envelope.body().append_child(response).append_child("trt:MediaUri");
    addText(media, "tt:Uri", uri);
    addText(media, "tt:InvalidAfterConnect", "false");
    addText(media, "tt:InvalidAfterReboot", "false");
    addText(media, "tt:Timeout", "PT0S");
    call.finish(envelope);
}

bool startsWith(const std::string &text, const char *prefix) { return text.rfind(prefix, 0) == 0; }

void getStreamUri(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const DeviceVideo *video = videoOf(call, device);
    if (!video) {
        throw Refused{{SoapFault::receiver, {"Action", "IncompleteConfiguration"},
                       "this profile has no video: its device was given no stream (serve's --stream)"}};
    }
    const pugi::xml_node setup = call.argumentElement("StreamSetup");
    const std::string stream = trimmedText(childElement(setup, ns::kSchema, "Stream"));
    const std::string protocol = trimmedText(childElement(childElement(setup, ns::kSchema, "Transport"), ns::kSchema, "Protocol"));
    if (!stream.empty() && stream != "RTP-Unicast") {
        throw Refused{faults::invalidArgVal("InvalidStreamSetup", "the stream is unicast only, not " + shown(stream))};
    }
    // An rtsp:// stream is asked for over RTSP, with its RTP over UDP or TCP;
    // an http:// one over HTTP.
    const bool rtsp = startsWith(video->streamUri, "rtsp://") || startsWith(video->streamUri, "rtsps://");
    const bool honoured = protocol.empty() || (rtsp ? protocol == "UDP" || protocol == "TCP" || protocol == "RTSP" : protocol == "HTTP");
    if (!honoured) {
        throw Refused{faults::invalidArgVal("InvalidStreamSetup", "the stream is " + std::string(rtsp ? "an RTSP" : "an HTTP") +
                                                                      " stream: it is not offered over " + shown(protocol))};
    }
    answerUri(call, "trt:GetStreamUriResponse", video->streamUri);
}

void getSnapshotUri(ServiceCall &call) {
    const DeviceState device = deviceNamed(call);
    const DeviceVideo *video = videoOf(call, device);
    if (!video || video->snapshotUri.empty()) {
        throw Refused{{SoapFault::receiver, {"Action", "IncompleteConfiguration"},
                       "this profile has no snapshot: its device was given none (serve's --snapshot)"}};
    }
    answerUri(call, "trt:GetSnapshotUriResponse", video->snapshotUri);
}

void getServiceCapabilities(ServiceCall &call) {
    ResponseEnvelope envelope;
    addMediaServiceCapabilities(envelope.body().append_child("trt:GetServiceCapabilitiesResponse"), call);
    call.finish(envelope);
}

const HandlerRow kMediaOperations[] = {
    {"GetProfiles", getProfiles},
    {"GetProfile", getProfile},
    {"GetVideoSources", getVideoSources},
    {"GetVideoSourceConfigurations", getVideoSourceConfigurations},
    {"GetVideoSourceConfiguration", getVideoSourceConfiguration},
    {"GetVideoSourceConfigurationOptions", getVideoSourceConfigurationOptions},
    {"GetVideoEncoderConfigurations", getVideoEncoderConfigurations},
    {"GetVideoEncoderConfiguration", getVideoEncoderConfiguration},
    {"GetVideoEncoderConfigurationOptions", getVideoEncoderConfigurationOptions},
    {"GetStreamUri", getStreamUri},
    {"GetSnapshotUri", getSnapshotUri},
    {"GetServiceCapabilities", getServiceCapabilities},
};

}  // namespace

void addMediaServiceCapabilities(pugi::xml_node parent, const ServiceCall &call) {
    bool anySnapshot = false;
    for (const auto &[device, options] : call.options.devices) anySnapshot = anySnapshot || !options.video.snapshotUri.empty();
    pugi::xml_node capabilities = parent.append_child("trt:Capabilities");
    capabilities.append_attribute("SnapshotUri") = anySnapshot ? "true" : "false";
    capabilities.append_attribute("Rotation") = "false";
    capabilities.append_attribute("VideoSourceMode") = "false";
    capabilities.append_attribute("OSD") = "false";
    capabilities.append_child("trt:ProfileCapabilities").append_attribute("MaximumNumberOfProfiles") =
        static_cast<unsigned>(call.core.devices().size());
    pugi::xml_node streaming = capabilities.append_child("trt:StreamingCapabilities");
    streaming.append_attribute("RTPMulticast") = "false";
    streaming.append_attribute("RTP_TCP") = "true";
    streaming.append_attribute("RTP_RTSP_TCP") = "true";
    streaming.append_attribute("NonAggregateControl") = "false";
    streaming.append_attribute("NoRTSPStreaming") = "false";
}

void answerMediaService(ServiceCall &call) {
    if (const Handler handler = handlerFor(kMediaOperations, call.request.name)) return handler(call);
    call.fail(faults::actionNotSupported("the media service has no operation " + shown(call.request.name)));
}

}  // namespace pddll::host::onvif
