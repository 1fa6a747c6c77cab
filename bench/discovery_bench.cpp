// What a datagram costs discovery: one that is no Probe or Resolve (another
// device's Hello, a stray XML document, noise) is dropped by a scan of its
// bytes, beside what a datagram of the same size and build costs that passes
// the scan and is read in full (a Probe for another type: parsed, its names
// resolved, matched, not answered), which every datagram cost before the
// scan; pugixml's parse alone is shown for reference. Prints each figure
// beside its target in the same run.
//   discovery_bench [ROUNDS]
#include "onvif/discovery.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <pugixml.hpp>

namespace {

using namespace pddll::host::onvif;

// A dropped datagram costs at most this share of one read in full.
constexpr double kDroppedShareOfFullRead = 0.2;

// A datagram at the size bound: `element` in the discovery namespace, padded with header blocks.
std::string datagram(const char *element, size_t bytes) {
    std::string text = "<e:Envelope xmlns:e='http://www.w3.org/2003/05/soap-envelope' "
                       "xmlns:w='http://schemas.xmlsoap.org/ws/2004/08/addressing' "
                       "xmlns:d='http://schemas.xmlsoap.org/ws/2005/04/discovery'><e:Header><w:MessageID>urn:uuid:m</w:MessageID>";
    const std::string tail = "</e:Header><e:Body><d:" + std::string(element) + "><d:Types>x:Other</d:Types></d:" + element +
                             "></e:Body></e:Envelope>";
    while (text.size() + tail.size() + 40 < bytes) text += "<w:ReferenceParameters>abcdefgh</w:ReferenceParameters>";
    return text + tail;
}

template <typename Work>
double nanosecondsEach(int rounds, Work work) {
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < rounds; ++round) work();
    return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / rounds;
}

}  // namespace

int main(int argc, char **argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
    DiscoveryOptions options;
    options.endpointReference = "urn:uuid:6b1f3c52-9e07-5d21-a844-0c5e73d219b6";
    options.scopes = {"onvif://www.onvif.org/type/ptz", "onvif://www.onvif.org/name/pddll", "onvif://www.onvif.org/hardware/Dll_Model1"};
    const std::string xaddr = "http://192.0.2.1:8000/onvif/device_service";
    const std::string hello = datagram("Hello", options.maxRequestBytes), probe = datagram("Probe", options.maxRequestBytes);
    size_t answered = 0;
    const double dropped = nanosecondsEach(rounds, [&] { answered += discovery::answerTo(hello, options, xaddr, 1, 1).size(); });
    const double parsed = nanosecondsEach(rounds, [&] {
        pugi::xml_document document;
        answered += document.load_buffer(hello.data(), hello.size()) ? 0 : 1;
    });
    // A Probe of another type: parsed, matched, not answered.
    const double unmatched = nanosecondsEach(rounds, [&] { answered += discovery::answerTo(probe, options, xaddr, 1, 1).size(); });
    if (answered != 0) {
        std::printf("FAIL: a datagram of the bench was answered\n");
        return 1;
    }
    const double share = dropped / unmatched;
    std::printf("datagrams of %zu bytes, %d rounds each\n", hello.size(), rounds);
    std::printf("  another's Hello, dropped by the scan:      %8.0f ns\n", dropped);
    std::printf("  a Probe for another type, read in full:    %8.0f ns\n", unmatched);
    std::printf("  (pugixml's parse alone of the Hello:       %8.0f ns)\n", parsed);
    std::printf("  dropped / read in full: %.3f (target at most %.3f): %s\n", share, kDroppedShareOfFullRead,
                share <= kDroppedShareOfFullRead ? "met" : "MISSED");
    return share <= kDroppedShareOfFullRead ? 0 : 1;
}
