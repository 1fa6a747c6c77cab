// OnvifServices: each request to its service's table, refusals as faults,
// and the timed stop of a ContinuousMove.
#include "onvif/services.h"

#include "onvif/event_subscriptions.h"
#include "onvif/service_support.h"

#include <charconv>

namespace pddll::host::onvif {

namespace {
constexpr std::string_view kProfilePrefix = "profile_";
}

std::string profileTokenOf(const std::string &deviceId) { return std::string(kProfilePrefix) + deviceId; }

std::optional<std::string> deviceOfProfile(std::string_view profileToken) {
    if (profileToken.size() <= kProfilePrefix.size() || profileToken.compare(0, kProfilePrefix.size(), kProfilePrefix) != 0) {
        return std::nullopt;
    }
    return std::string(profileToken.substr(kProfilePrefix.size()));
}

OnvifServices::OnvifServices(devices::DeviceCore &core, ServiceOptions options)
    : core_(core), options_(std::move(options)), memory_(std::make_shared<ServiceMemory>()),
      events_(EventSubscriptions::start(core)) {}

OnvifServices::~OnvifServices() = default;

bool OnvifServices::needsNoCredentials(const SoapRequest &request) {
    if (request.serviceNamespace != ns::kDevice) return false;
    return request.name == "GetSystemDateAndTime" || request.name == "GetCapabilities" || request.name == "GetServices";
}

bool OnvifServices::isServicePath(std::string_view path) {
    const std::string_view subscriptions = kEventSubscriptionPathPrefix;
    return path == kDeviceServicePath || path == kMediaServicePath || path == kPtzServicePath || path == kEventsServicePath ||
           (path.size() > subscriptions.size() && path.compare(0, subscriptions.size(), subscriptions) == 0);
}

void OnvifServices::answer(const SoapRequest &request, const std::string &baseAddress,
                           std::function<void(ServiceAnswer)> done) {
    answer(request, baseAddress, kDeviceServicePath, std::move(done));
}

void OnvifServices::answer(const SoapRequest &request, const std::string &baseAddress, std::string_view path,
                           std::function<void(ServiceAnswer)> done) {
    ServiceCall call{request, baseAddress, core_, options_, memory_, std::move(done), path, events_.get()};
    try {
        if (request.serviceNamespace == ns::kDevice) return answerDeviceService(call);
        if (request.serviceNamespace == ns::kMedia) return answerMediaService(call);
        if (request.serviceNamespace == ns::kPtz) return answerPtzService(call);
        if (request.serviceNamespace == ns::kEvents || request.serviceNamespace == ns::kNotification) {
            return answerEventsService(call);
        }
        call.fail(faults::actionNotSupported("no service of this device has the namespace '" +
                                             shown(request.serviceNamespace) + "'"));
    } catch (const Refused &refused) {
        // Thrown before any submit: nothing reached a device, nothing was answered yet.
        call.fail(refused.fault);
    }
}

}  // namespace pddll::host::onvif
