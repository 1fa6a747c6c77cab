// The stream's reading through libavformat: opened with an interrupt at the
// deadline (every blocking step of libavformat asks it), its tracks read, the
// first video track's size, rate and H264 profile taken.
#include "onvif/stream_probe.h"

#ifdef PDDLL_HAVE_LIBAV
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/error.h>
}
#endif

#include <cmath>

namespace pddll::host::onvif {

#ifndef PDDLL_HAVE_LIBAV
StreamReading readStream(const std::string &, std::chrono::milliseconds) {
    return {std::nullopt, "this ptzhost was built without libavformat"};
}
#else
namespace {

using Clock = std::chrono::steady_clock;

int pastDeadline(void *deadline) { return Clock::now() >= *static_cast<Clock::time_point *>(deadline) ? 1 : 0; }

std::string errorText(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// ONVIF's H264 profiles name no constrained kinds: a Constrained Baseline
// stream is a Baseline one to a client.
std::optional<std::string> h264ProfileName(int profile) {
    switch (profile & ~FF_PROFILE_H264_CONSTRAINED) {
        case FF_PROFILE_H264_BASELINE: return "Baseline";
        case FF_PROFILE_H264_MAIN: return "Main";
        case FF_PROFILE_H264_EXTENDED: return "Extended";
        case FF_PROFILE_H264_HIGH: return "High";
        default: return std::nullopt;
    }
}

}  // namespace

StreamReading readStream(const std::string &uri, std::chrono::milliseconds bound) {
    Clock::time_point deadline = Clock::now() + bound;
    av_log_set_level(AV_LOG_QUIET);  // what went wrong is told once, in the reading's fault
    AVFormatContext *context = avformat_alloc_context();
    if (!context) return {std::nullopt, "out of memory"};
    context->interrupt_callback.callback = pastDeadline;
    context->interrupt_callback.opaque = &deadline;
    AVDictionary *options = nullptr;
    // RTSP over TCP: a UDP stream behind a firewall would read as nothing until the deadline.
    if (uri.rfind("rtsp", 0) == 0) av_dict_set(&options, "rtsp_transport", "tcp", 0);
    const int opened = avformat_open_input(&context, uri.c_str(), nullptr, &options);  // frees the context on failure
    av_dict_free(&options);
    if (opened < 0) {
        return {std::nullopt, Clock::now() >= deadline ? "not opened within " + std::to_string(bound.count()) + " ms"
                                                       : "not opened: " + errorText(opened)};
    }
    StreamReading reading;
    const int found = avformat_find_stream_info(context, nullptr);
    const int track = found < 0 ? found : av_find_best_stream(context, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (found < 0) {
        reading.fault = Clock::now() >= deadline ? "its tracks not read within " + std::to_string(bound.count()) + " ms"
                                                 : "its tracks not read: " + errorText(found);
    } else if (track < 0) {
        reading.fault = "it has no video track";
    } else {
        const AVStream *stream = context->streams[track];
        const AVCodecParameters *codec = stream->codecpar;
        AVRational rate = stream->avg_frame_rate.num > 0 ? stream->avg_frame_rate : stream->r_frame_rate;
        const std::optional<std::string> profile = codec->codec_id == AV_CODEC_ID_H264 ? h264ProfileName(codec->profile) : std::nullopt;
        if (codec->codec_id != AV_CODEC_ID_H264) {
            reading.fault = std::string("its video is ") + avcodec_get_name(codec->codec_id) + ", not H264";
        } else if (codec->width <= 0 || codec->height <= 0 || rate.num <= 0 || rate.den <= 0) {
            reading.fault = "its video's size or frame rate is not told";
        } else {
            DeviceVideo video;
            video.width = unsigned(codec->width);
            video.height = unsigned(codec->height);
            video.framesPerSecond = unsigned(std::lround(av_q2d(rate)));
            if (profile) video.h264Profile = *profile;
            reading.video = video;
            if (!profile) reading.fault = "its H264 profile (" + std::to_string(codec->profile) + ") is none ONVIF names";
        }
    }
    avformat_close_input(&context);
    return reading;
}
#endif

std::string videoText(const DeviceVideo &video) {
    return std::to_string(video.width) + "x" + std::to_string(video.height) + "@" + std::to_string(video.framesPerSecond) +
           ", H264 " + video.h264Profile;
}

}  // namespace pddll::host::onvif
