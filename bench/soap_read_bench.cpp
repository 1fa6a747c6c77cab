// Reading a SOAP request of many namespace declarations and many header
// blocks (what an unauthenticated client may send), beside pugixml's parse
// of the same bytes alone: the reader's time per byte stays that of the parse
// as the body grows, where a walk of every declaration for every block grew
// with the square of it.
#include "onvif/soap_request.h"

#include <benchmark/benchmark.h>
#include <pugixml.hpp>

#include <string>

namespace {

// `count` declarations on the envelope and `count` header blocks, each naming one.
std::string crowdedBody(int count) {
    std::string text = "<e:Envelope";
    for (int i = 0; i < count; ++i) text += " xmlns:p" + std::to_string(i) + "='urn:p" + std::to_string(i) + "'";
    text += " xmlns:e='http://www.w3.org/2003/05/soap-envelope' xmlns:tptz='http://www.onvif.org/ver20/ptz/wsdl'><e:Header>";
    for (int i = 0; i < count; ++i) text += "<p" + std::to_string(i) + ":B e:mustUnderstand='false'/>";
    return text + "</e:Header><e:Body><tptz:GetNodes/></e:Body></e:Envelope>";
}

void ReadSoapRequest(benchmark::State &state) {
    const std::string body = crowdedBody(int(state.range(0)));
    for (auto _ : state) {
        const auto read = pddll::host::onvif::readSoapRequest(body, body.size());
        if (!read.request) state.SkipWithError("the body was refused");
        benchmark::DoNotOptimize(read.request);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

// The reference: pugixml's parse of the same bytes, with nothing read from them.
void ParseOnly(benchmark::State &state) {
    const std::string body = crowdedBody(int(state.range(0)));
    for (auto _ : state) {
        pugi::xml_document document;
        benchmark::DoNotOptimize(document.load_buffer(body.data(), body.size()));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(body.size()));
}

BENCHMARK(ReadSoapRequest)->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMicrosecond);
BENCHMARK(ParseOnly)->RangeMultiplier(4)->Range(256, 16384)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
