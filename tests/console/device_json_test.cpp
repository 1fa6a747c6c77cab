// An event's JSON as written straight into its text is the tree's text, for
// every kind of event and the texts that need escaping; beyond ASCII the
// tree writes it.
#include "console/web/device_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace devices = pddll::host::devices;
using Kind = devices::DeviceEvent::Kind;

struct Case {
    const char *name;
    devices::DeviceEvent event;
};

devices::DeviceEvent of(Kind kind, std::string device = "12", devices::CommandId command = 7) {
    devices::DeviceEvent event;
    event.kind = kind;
    event.device = std::move(device);
    event.command = command;
    return event;
}

std::vector<Case> cases() {
    const std::string awkward = std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f ~", 17) + std::string(1, '\0') + "end";
    std::vector<Case> all;
    auto call = of(Kind::call);
    call.call = "pddll_execute(handle, 102, 5)";
    call.result = -3;
    all.push_back({"call", call});
    auto opening = of(Kind::call, "1", 0);
    opening.call = "pddll_open(\"" + awkward + "\")";
    all.push_back({"call without command, awkward text", opening});
    auto sent = of(Kind::callback);
    sent.callbackKind = "sendData";
    sent.bytes = std::string("\x81\x01\x06\x01\xff\"\\\n", 8);
    sent.delivered = true;
    all.push_back({"sendData delivered", sent});
    auto failed = sent;
    failed.delivered = false;
    failed.message = "link down: " + awkward;
    all.push_back({"sendData not delivered", failed});
    auto logged = sent;
    logged.logOnly = true;
    all.push_back({"sendData log only", logged});
    auto set = of(Kind::callback);
    set.callbackKind = "setParameter";
    set.name = "address";
    set.value = awkward;
    all.push_back({"setParameter", set});
    auto received = of(Kind::received, "3" + awkward, 0);
    received.bytes = std::string("\x90\x41\xff", 3);
    all.push_back({"received", received});
    auto link = of(Kind::link, "3", 0);
    link.state = "down";
    link.message = awkward;
    all.push_back({"link", link});
    for (const Kind kind : {Kind::parameter, Kind::restored}) {
        auto parameter = of(kind, "4", 0);
        parameter.name = "speed";
        parameter.value = "9";
        all.push_back({"parameter or restored", parameter});
        parameter.message = "clamped \"9\" " + awkward;  // a text the JSON escapes itself
        all.push_back({"parameter or restored with a message", parameter});
    }
    for (const Kind kind : {Kind::fault, Kind::reopened, Kind::notice}) {
        auto message = of(kind);
        message.message = awkward;
        all.push_back({"fault, reopened or notice", message});
    }
    for (const char *state : {"failing", "kept"}) {
        auto kept = of(Kind::keptState, "", 0);
        kept.state = state;
        kept.message = "the state is not kept: " + awkward;
        all.push_back({"keptState", kept});
    }
    auto called = of(Kind::outcome);
    called.outcome.id = 7;
    called.outcome.kind = devices::Outcome::Kind::called;
    called.outcome.result = 0;
    called.outcome.sent = {{"goto-  5.", true, ""}, {std::string("\x00\x01", 2), false, "write failed: " + awkward}};
    called.outcome.delivered = false;
    all.push_back({"outcome called", called});
    auto none = called;
    none.outcome.sent.clear();
    none.outcome.delivered = true;
    all.push_back({"outcome called, nothing sent", none});
    auto refused = of(Kind::outcome);
    refused.outcome.id = 8;
    refused.outcome.kind = devices::Outcome::Kind::refused;
    refused.outcome.refusal = devices::Refusal::driverRefused;
    refused.outcome.result = -2;
    refused.outcome.reason = "the driver refused: PDDLL_E_RANGE";
    all.push_back({"outcome driver refused", refused});
    refused.outcome.refusal = devices::Refusal::linkDown;
    all.push_back({"outcome link down", refused});
    auto replaced = of(Kind::outcome);
    replaced.outcome.id = 9;
    replaced.outcome.kind = devices::Outcome::Kind::replaced;
    replaced.outcome.replacedBy = 10;
    all.push_back({"outcome replaced", replaced});
    auto late = of(Kind::outcome, "5", 18446744073709551615ull);
    late.outcome.id = 18446744073709551615ull;
    late.outcome.kind = devices::Outcome::Kind::timedOut;
    late.outcome.reason = "no answer in 2000 ms";
    all.push_back({"outcome timed out, the largest ids", late});
    // Beyond ASCII: valid UTF-8, and bytes that are not UTF-8 at all.
    auto utf8 = of(Kind::notice, "caméra");
    utf8.message = "plain";
    all.push_back({"a device named beyond ASCII", utf8});
    auto broken = of(Kind::parameter, "6", 0);
    broken.name = "n";
    broken.value = "v";
    broken.message = std::string("bad \xc3\x28 and \xff", 11);
    all.push_back({"a text that is not UTF-8", broken});
    return all;
}

TEST(EventJson, IsTheTreesTextForEveryKindOfEvent) {
    for (const Case &c : cases()) {
        EXPECT_EQ(pddll::host::console::eventJson(c.event), pddll::host::console::eventJsonByTree(c.event)) << c.name;
        // With the server's time, a number as large as a date's milliseconds.
        const int64_t time = 1767225600123;
        const std::string timed = pddll::host::console::eventJson(c.event, time);
        EXPECT_EQ(timed, pddll::host::console::eventJsonByTree(c.event, time)) << c.name;
        EXPECT_NE(timed.find("\"time\":1767225600123"), std::string::npos) << c.name;
    }
}

TEST(EventJson, WritesTheMembersByNameAndEscapesAsJson) {
    auto call = of(Kind::call);
    call.call = "pddll_execute(handle, 102, 5)";
    EXPECT_EQ(pddll::host::console::eventJson(call),
              R"j({"call":"pddll_execute(handle, 102, 5)","command":7,"device":"12","result":0,"type":"call"})j");
    auto notice = of(Kind::notice, "1", 0);
    notice.message = std::string("a\"b\x01", 4);
    EXPECT_EQ(pddll::host::console::eventJson(notice), R"({"device":"1","message":"a\"b\\x01","type":"notice"})");
    auto link = of(Kind::link, std::string("d\n\x02", 3), 0);
    link.state = "down";
    EXPECT_EQ(pddll::host::console::eventJson(link), R"({"device":"d\n\u0002","message":"","state":"down","type":"link"})");
}

}  // namespace
