// The ONVIF endpoint's SOAP request reader, and the services answering what
// it accepts, on any bytes: nothing crashes, every fault and every answer is
// well-formed XML, and an operation comes with its name.
#include "onvif/services.h"
#include "onvif/soap_request.h"

#include <pugixml.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace pddll::host;

// Two profiles, one of each move mode, over a document like our driver's.
class Devices : public onvif::OnvifDevices {
public:
    std::vector<onvif::Profile> profiles() override {
        return {{"profile_1", "one", "Model", onvif::MoveMode::speed}, {"profile_2", "two", "Model", onvif::MoveMode::position}};
    }
    const Capabilities &capabilities() override { return capabilities_; }
    std::vector<std::string> models() override { return {"Model"}; }
    std::string firmwareVersion() override { return "1"; }
    onvif::Outcome submit(const std::string &, const onvif::Operation &) override { return {onvif::Outcome::queued, ""}; }
    onvif::CommandedState commanded(const std::string &) override { return {}; }

private:
    Capabilities capabilities_ =
        readCapabilities("<caps><presetRange>1-22</presetRange><aux name='Loop' index='1'></aux></caps>");
};

void requireXml(const std::string &text) {
    pugi::xml_document document;
    if (!document.load_buffer(text.data(), text.size())) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static Devices devices;
    static onvif::OnvifServices services(devices);
    const onvif::RequestRead read =
        onvif::readSoapRequest(std::string_view(reinterpret_cast<const char *>(data), size), 16 * 1024);
    if (!read.request) {
        requireXml(onvif::faultEnvelope(read.fault));
        return 0;
    }
    if (read.request->name.empty() || !read.request->operation) std::abort();
    requireXml(services.answer(*read.request, "http://127.0.0.1:8000").envelope);
    return 0;
}
