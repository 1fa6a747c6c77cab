// The services over the fake core, without HTTP: that a command is answered
// only once its outcome is known and as that outcome says, what reaches no
// driver, preset names, timeouts and leases, stops, what the status says,
// and a request read in time linear in its size.
#include "onvif/service_support.h"
#include "onvif/services.h"
#include "onvif/soap_request.h"

#include "fake_core.h"
#include "soap_client.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <optional>
#include <string>
#include <vector>

namespace pddll::host::onvif::testing {
namespace {

using devices::Refusal;
using Strings = std::vector<std::string>;

// The services over a FakeCore, and each request's answer as it comes.
class Services : public ::testing::Test {
protected:
    // Answers the operation; the answer, if it came by the time answer() returned.
    std::optional<ServiceAnswer> ask(const std::string &operation) {
        const RequestRead read = readSoapRequest(envelope(operation, std::nullopt));
        EXPECT_TRUE(read.request) << read.fault.reason;
        if (!read.request) return std::nullopt;
        answers.clear();
        services.answer(*read.request, "http://127.0.0.1:8000", [this](ServiceAnswer answer) { answers.push_back(std::move(answer)); });
        if (answers.empty()) return std::nullopt;
        EXPECT_EQ(answers.size(), 1u);
        return answers.front();
    }
    // The fault's codes ("" for success), or "no answer".
    std::string codesOf(const std::string &operation) {
        const std::optional<ServiceAnswer> answer = ask(operation);
        return answer ? faultCodes(answer->envelope) : "no answer";
    }
    Strings submittedTo(const std::string &device) { return describe(core.submitted(), device); }

    FakeCore core;
    OnvifServices services{core};
    std::vector<ServiceAnswer> answers;
};

std::string onProfile(const std::string &operation, const std::string &arguments, const char *profile = "profile_1") {
    return "<tptz:" + operation + "><tptz:ProfileToken>" + profile + "</tptz:ProfileToken>" + arguments + "</tptz:" + operation + ">";
}

// The PresetToken a SetPreset answered, or the fault's codes.
std::string storedOrFault(const std::optional<ServiceAnswer> &answer) {
    if (!answer) return "no answer";
    const std::string codes = faultCodes(answer->envelope);
    if (!codes.empty()) return codes;
    pugi::xml_document document;
    document.load_string(answer->envelope.c_str());
    return document.find_node([](pugi::xml_node node) { return std::string_view(node.name()) == "tptz:PresetToken"; }).child_value();
}

const std::string kGotoThree = onProfile("GotoPreset", "<tptz:PresetToken>3</tptz:PresetToken>");
const std::string kStoreThree = onProfile("SetPreset", "<tptz:PresetToken>3</tptz:PresetToken>");
const std::string kAuxJump = onProfile("SendAuxiliaryCommand", "<tptz:AuxiliaryData>Jump</tptz:AuxiliaryData>");
const std::string kMove = onProfile("ContinuousMove", "<tptz:Velocity><tt:PanTilt x='0.5' y='0'/></tptz:Velocity>");

TEST_F(Services, ACommandTheDriverRefusesIsAFaultWithTheDriversReason) {
    core.storePreset("1", 3, "Door");
    for (const std::string &command : {kStoreThree, kGotoThree, kAuxJump}) {
        core.driverRefusesNext(-4, "pddll_errBusy");
        const std::optional<ServiceAnswer> answer = ask(command);
        ASSERT_TRUE(answer) << command;
        EXPECT_EQ(answer->httpStatus, 500u);
        EXPECT_EQ(faultCodes(answer->envelope), "env:Receiver ter:Action ter:DriverRefused") << command;
        EXPECT_NE(answer->envelope.find("the driver refused the command: pddll_errBusy (result -4)"), std::string::npos)
            << answer->envelope;
    }
    EXPECT_EQ(submittedTo("1"), (Strings{"store 3 Door", "goto 3", "aux 4"}));
}

TEST_F(Services, APresetNeverStoredIsRecalledByNoDriver) {
    EXPECT_EQ(codesOf(kGotoThree), "env:Sender ter:InvalidArgVal ter:NoToken");
    EXPECT_EQ(codesOf(onProfile("RemovePreset", "<tptz:PresetToken>3</tptz:PresetToken>")), "env:Sender ter:InvalidArgVal ter:NoToken");
    core.storePreset("2", 3, "");  // stored on the other device only
    EXPECT_EQ(codesOf(kGotoThree), "env:Sender ter:InvalidArgVal ter:NoToken");
    EXPECT_TRUE(core.submitted().empty());
    core.storePreset("1", 3, "");
    EXPECT_EQ(codesOf(kGotoThree), "");
    EXPECT_EQ(submittedTo("1"), (Strings{"goto 3"}));
}

TEST_F(Services, ACommandIsAnsweredOnlyOnceItsOutcomeIsKnown) {
    core.storePreset("1", 3, "");
    core.holdOutcomes(true);
    struct Case {
        std::string command;
        std::optional<Outcome> outcome;  // nothing: the call succeeds
        const char *codes;
        const char *says;
    };
    Outcome timedOut;
    timedOut.kind = Outcome::Kind::timedOut;
    timedOut.reason = "the driver's call did not end within 5 s: the device failed";
    Outcome linkDown;
    linkDown.kind = Outcome::Kind::refused;
    linkDown.refusal = Refusal::linkDown;  // it went down while the command waited
    const Case cases[] = {
        {kStoreThree, std::nullopt, "", "<tptz:PresetToken>3</tptz:PresetToken>"},
        {kGotoThree, std::nullopt, "", "<tptz:GotoPresetResponse"},
        {kAuxJump, timedOut, "env:Receiver ter:Action ter:TimedOut", "did not end within 5 s"},
        {kGotoThree, linkDown, "env:Receiver ter:Action ter:LinkDown", "the device's link is down"},
    };
    for (const Case &each : cases) {
        EXPECT_FALSE(ask(each.command)) << each.command;  // nothing yet: the driver's call has not ended
        ASSERT_EQ(core.heldCommands().size(), 1u);
        core.complete(core.heldCommands().front(), each.outcome);
        ASSERT_EQ(answers.size(), 1u) << each.command;
        EXPECT_EQ(faultCodes(answers.front().envelope), each.codes) << answers.front().envelope;
        EXPECT_NE(answers.front().envelope.find(each.says), std::string::npos) << answers.front().envelope;
    }
    // A move is answered once queued, whatever its call does later.
    EXPECT_EQ(codesOf(kMove), "");
}

TEST_F(Services, ADeviceNotOpenOrCutOffRefusesEveryCommand) {
    core.storePreset("1", 3, "");
    ask(kMove);  // moving: a Stop has something to stop
    // placed: a RelativeMove has a place to start from
    ask(onProfile("AbsoluteMove", "<tptz:Position><tt:PanTilt x='0' y='0'/><tt:Zoom x='0'/></tptz:Position>", "profile_2"));
    const std::string commands[] = {kMove,
                                    onProfile("Stop", ""),
                                    kStoreThree,
                                    kGotoThree,
                                    kAuxJump,
                                    onProfile("AbsoluteMove", "<tptz:Position><tt:PanTilt x='0' y='0'/></tptz:Position>", "profile_2"),
                                    onProfile("RelativeMove", "<tptz:Translation><tt:Zoom x='0.5'/></tptz:Translation>", "profile_2")};
    const struct {
        Refusal refusal;
        const char *codes;
        const char *says;
    } refusals[] = {
        {Refusal::notOpen, "env:Receiver ter:Action ter:NotOpen", "the device is not open"},
        {Refusal::linkDown, "env:Receiver ter:Action ter:LinkDown", "the device's link is down"},
        {Refusal::queueFull, "env:Receiver ter:Action ter:QueueFull", "the device's queue is full"},
    };
    const size_t before = core.submitted().size();
    for (const auto &refusal : refusals) {
        core.refuseAtOnce("1", refusal.refusal);
        core.refuseAtOnce("2", refusal.refusal);
        for (const std::string &command : commands) {
            const std::optional<ServiceAnswer> answer = ask(command);
            ASSERT_TRUE(answer) << command;
            EXPECT_EQ(faultCodes(answer->envelope), refusal.codes) << command;
            EXPECT_NE(answer->envelope.find(refusal.says), std::string::npos) << answer->envelope;
        }
    }
    EXPECT_EQ(core.submitted().size(), before);  // the core took none of them
}

TEST_F(Services, APresetNameIsShortSoundXmlText) {
    const struct {
        const char *what;
        std::string name;  // as written into the request
        bool accepted;
    } cases[] = {
        {"plain", "Door", true},
        {"UTF-8", "T\xC3\xBCr \xE2\x86\x92 \xF0\x9F\x9A\xAA", true},
        {"64 bytes", std::string(64, 'n'), true},
        {"65 bytes", std::string(65, 'n'), false},
        {"a control character", "a&#1;b", false},
        {"a tab inside", "a&#9;b", false},
        {"a line end inside", "a&#10;b", false},
        {"DEL", "a\x7F" "b", false},
        {"a C1 control", "a\xC2\x85" "b", false},
        {"a byte no UTF-8 has", "a\xFF" "b", false},
        {"a lone continuation byte", "a\x80" "b", false},
        {"an overlong slash", "a\xC0\xAF" "b", false},
        {"a surrogate", "a\xED\xA0\x80" "b", false},
        {"U+FFFE", "a\xEF\xBF\xBE" "b", false},
        {"beyond U+10FFFF", "a\xF4\x90\x80\x80" "b", false},
        {"a cut-off character", "a\xE2\x86", false},
    };
    int32_t stored = 0;
    for (const auto &each : cases) {
        const std::string codes = codesOf(onProfile("SetPreset", "<tptz:PresetName>" + each.name + "</tptz:PresetName>"));
        EXPECT_EQ(codes, each.accepted ? "" : "env:Sender ter:InvalidArgVal ter:InvalidPresetName") << each.what;
        if (each.accepted) ++stored;
    }
    EXPECT_EQ(core.submitted().size(), size_t(stored));  // a refused name reaches no driver
    const std::optional<ServiceAnswer> presets = ask(onProfile("GetPresets", ""));
    ASSERT_TRUE(presets);
    EXPECT_NE(presets->envelope.find("T\xC3\xBCr \xE2\x86\x92 \xF0\x9F\x9A\xAA"), std::string::npos);
}

TEST(XmlText, ASafeTextIsSoundAndWithinItsBound) {
    const struct {
        std::string text;
        size_t bound;
        std::string safe;
    } cases[] = {
        {"tcp:127.0.0.1:4001", 64, "tcp:127.0.0.1:4001"},
        {std::string(64, 'a'), 64, std::string(64, 'a')},
        {std::string(65, 'a'), 64, std::string(61, 'a') + "..."},
        {"a\x01" "b\xFF", 64, "a?b?"},
        {std::string(62, 'a') + "\xE2\x86\x92", 64, std::string(61, 'a') + "..."},  // never half a character
        {"PTZ of " + std::string(100, 'u'), 64, "PTZ of " + std::string(54, 'u') + "..."},
    };
    for (const auto &each : cases) {
        const std::string safe = xmlSafe(each.text, each.bound);
        EXPECT_EQ(safe, each.safe);
        EXPECT_LE(safe.size(), each.bound);
        EXPECT_TRUE(isSoundText(safe));
    }
}

TEST_F(Services, AKeptNameThatIsNoXmlTextIsNotShown) {
    core.storePreset("1", 5, "bad\x01name");
    const std::optional<ServiceAnswer> presets = ask(onProfile("GetPresets", ""));
    ASSERT_TRUE(presets);
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(presets->envelope.c_str()));
    EXPECT_NE(presets->envelope.find("<tt:Name>Preset 5</tt:Name>"), std::string::npos) << presets->envelope;
}

TEST_F(Services, SetPresetPicksTheFirstFreeNumberAndStopsAtTheRange) {
    for (int32_t number : {1, 2, 3, 5, 6}) core.storePreset("1", number, "");
    const auto storeNew = [&] { return storedOrFault(ask(onProfile("SetPreset", ""))); };
    EXPECT_EQ(storeNew(), "4");
    EXPECT_EQ(storeNew(), "7");
    for (int32_t number = 8; number <= 22; ++number) EXPECT_EQ(storeNew(), std::to_string(number));
    EXPECT_EQ(storeNew(), "env:Receiver ter:Action ter:TooManyPresets");  // all 22 are stored
    // Picked but not yet stored: a second SetPreset picks the next one.
    ask(onProfile("RemovePreset", "<tptz:PresetToken>9</tptz:PresetToken>"));
    ask(onProfile("RemovePreset", "<tptz:PresetToken>12</tptz:PresetToken>"));
    core.holdOutcomes(true);
    EXPECT_FALSE(ask(onProfile("SetPreset", "")));
    EXPECT_FALSE(ask(onProfile("SetPreset", "")));
    EXPECT_EQ(codesOf(onProfile("SetPreset", "")), "env:Receiver ter:Action ter:TooManyPresets");
    EXPECT_EQ(describe(core.submitted(), "1").back(), "store 12");
    EXPECT_EQ(describe(core.submitted(), "1").end()[-2], "store 9");
}

TEST_F(Services, SetPresetWithoutATokenSkipsTheNumbersTheDriverRefuses) {
    for (int32_t number : {2, 3, 9}) core.driverRefusesStoring(number);
    const auto storeNew = [&](const std::string &name) {
        return storedOrFault(ask(onProfile("SetPreset", "<tptz:PresetName>" + name + "</tptz:PresetName>")));
    };
    EXPECT_EQ(storeNew("A"), "1");
    EXPECT_EQ(storeNew("B"), "4");  // 2 and 3 refused, then remembered
    EXPECT_EQ(submittedTo("1"), (Strings{"store 1 A", "store 2 B", "store 3 B", "store 4 B"}));
    std::vector<std::string> tokens;
    for (int i = 0; i < 18; ++i) tokens.push_back(storeNew("P" + std::to_string(i)));
    EXPECT_EQ(tokens.front(), "5");
    EXPECT_EQ(tokens[3], "8");
    EXPECT_EQ(tokens[4], "10");  // 9 refused on the way
    EXPECT_EQ(tokens[16], "22");
    EXPECT_EQ(tokens[17], "env:Receiver ter:Action ter:TooManyPresets");  // every number stored or refused
    const size_t submittedBefore = core.submitted().size();
    EXPECT_EQ(storeNew("Q"), "env:Receiver ter:Action ter:TooManyPresets");
    EXPECT_EQ(core.submitted().size(), submittedBefore);  // a refused number is never sent again
}

TEST_F(Services, SetPresetWithoutATokenTriesABoundedNumberOfRefusedNumbersInOneRequest) {
    for (int32_t number = 1; number <= 22; ++number) core.driverRefusesStoring(number);
    EXPECT_EQ(storedOrFault(ask(onProfile("SetPreset", ""))), "env:Receiver ter:Action ter:DriverRefused");
    EXPECT_EQ(core.submitted().size(), 16u);
    // The next request tries the six left, then has none.
    EXPECT_EQ(storedOrFault(ask(onProfile("SetPreset", ""))), "env:Receiver ter:Action ter:TooManyPresets");
    EXPECT_EQ(describe(core.submitted(), "1").back(), "store 22");
    EXPECT_EQ(core.submitted().size(), 22u);
}

TEST(Durations, AreReadWithoutOverflowAndUpToTheLongest) {
    const std::chrono::milliseconds hour(3600 * 1000);
    const struct {
        std::string text;
        std::optional<int64_t> milliseconds;
    } cases[] = {
        {"PT10S", 10000},
        {"PT0.5S", 500},
        {"PT1M30.25S", 90250},
        {"PT1H", 3600000},
        {"PT3600S", 3600000},
        {"PT0S", 0},
        {"P0DT1S", 1000},
        {"PT3600.001S", std::nullopt},   // just over the longest
        {"PT61M", std::nullopt},
        {"P1D", std::nullopt},
        {"PT" + std::string(29, '9') + "S", std::nullopt},  // once an overflow into a negative time
        {"PT" + std::string(29, '9') + "H", std::nullopt},
        {"PT0." + std::string(400, '9') + "S", 999},
        {"PT" + std::string(400, '0') + "1S", 1000},
        {"-PT1S", std::nullopt},
        {"PT", std::nullopt},
        {"P", std::nullopt},
        {"PTS", std::nullopt},
        {"PT1.S", std::nullopt},
        {"PT.5S", std::nullopt},
        {"PT1.5M", std::nullopt},  // fractions of seconds only
        {"PT1S1M", std::nullopt},  // out of order
        {"PT1M1M", std::nullopt},
        {"PT1", std::nullopt},
        {"P1DT", std::nullopt},
        {"PT1X", std::nullopt},
        {"10S", std::nullopt},
    };
    for (const auto &each : cases) {
        const auto parsed = parseDuration(each.text, hour);
        if (each.milliseconds) {
            ASSERT_TRUE(parsed) << each.text;
            EXPECT_EQ(parsed->count(), *each.milliseconds) << each.text;
        } else {
            EXPECT_FALSE(parsed) << each.text << " read as " << (parsed ? parsed->count() : 0);
        }
    }
}

TEST_F(Services, ATimeoutOverTheLongestIsRefusedBeforeAnyMove) {
    const std::string nines = "PT" + std::string(29, '9') + "S";
    EXPECT_EQ(codesOf(onProfile("ContinuousMove", "<tptz:Velocity><tt:PanTilt x='1' y='0'/></tptz:Velocity><tptz:Timeout>" + nines +
                                                      "</tptz:Timeout>")),
              "env:Sender ter:InvalidArgVal ter:InvalidArgVal");
    EXPECT_TRUE(core.submitted().empty());
}

// The answer's text of the first element named `name`, or "none".
std::string textOf(const std::optional<ServiceAnswer> &answer, std::string_view name) {
    if (!answer) return "no answer";
    pugi::xml_document document;
    document.load_string(answer->envelope.c_str());
    const pugi::xml_node found = document.find_node([&](pugi::xml_node node) { return std::string_view(node.name()) == name; });
    if (!found) return "none";
    std::string text = found.child_value();
    for (const pugi::xml_attribute attribute : found.attributes()) {
        if (std::string_view(attribute.name()) != "space") text += std::string(attribute.name()) + "=" + attribute.value() + " ";
    }
    return text;
}

TEST_F(Services, AContinuousMoveLastsItsTimeoutOrTheConfigurationsDefault) {
    const struct {
        const char *timeout;  // nullptr: none given
        long long leaseMs;
    } cases[] = {{nullptr, 5000}, {"PT2.5S", 2500}, {"PT1M", 60000}, {"PT0S", 1}};  // zero: stopped at once, never "until stopped"
    for (const auto &each : cases) {
        const std::string timeout = each.timeout ? std::string("<tptz:Timeout>") + each.timeout + "</tptz:Timeout>" : "";
        ASSERT_EQ(codesOf(onProfile("ContinuousMove", "<tptz:Velocity><tt:PanTilt x='1' y='0'/></tptz:Velocity>" + timeout)), "");
        const std::vector<Submitted> submitted = core.submitted();
        ASSERT_TRUE(submitted.back().lease) << (each.timeout ? each.timeout : "none");
        EXPECT_EQ(submitted.back().lease->count(), each.leaseMs) << (each.timeout ? each.timeout : "none");
    }
    // What a client without a Timeout reads it gets.
    EXPECT_EQ(textOf(ask("<tptz:GetConfiguration><tptz:PTZConfigurationToken>ptz_profile_1</tptz:PTZConfigurationToken>"
                         "</tptz:GetConfiguration>"),
                     "tt:DefaultPTZTimeout"),
              "PT5S");
    EXPECT_EQ(durationText(std::chrono::milliseconds(250)), "PT0.25S");
}

TEST_F(Services, AStopStopsWhatMovesAndAxesNotStoppedKeepTheirSpeed) {
    ASSERT_EQ(codesOf(onProfile("Stop", "")), "");  // still, as far as the host knows: nothing to send
    ASSERT_EQ(codesOf(onProfile("ContinuousMove", "<tptz:Velocity><tt:PanTilt x='0.5' y='-0.25'/><tt:Zoom x='0.1'/></tptz:Velocity>")), "");
    ASSERT_EQ(codesOf(onProfile("Stop", "<tptz:PanTilt>false</tptz:PanTilt><tptz:Zoom>true</tptz:Zoom>")), "");
    EXPECT_EQ(submittedTo("1"), (Strings{"move 50 -25 10", "move 50 -25 0"}));
    const std::optional<std::chrono::milliseconds> lease = core.submitted().back().lease;
    ASSERT_TRUE(lease);
    EXPECT_GT(lease->count(), 0);  // what was left of the move's lease, not "until stopped"
    EXPECT_LE(lease->count(), 5000);
    // Nothing to stop, but a device that cannot be reached says so: one
    // that moves to positions, and one that is still.
    ASSERT_EQ(codesOf(onProfile("Stop", "", "profile_2")), "");
    ask(onProfile("Stop", ""));
    for (const char *profile : {"profile_1", "profile_2"}) {
        core.refuseAtOnce(profile == std::string("profile_1") ? "1" : "2", Refusal::linkDown);
        EXPECT_EQ(codesOf(onProfile("Stop", "", profile)), "env:Receiver ter:Action ter:LinkDown") << profile;
    }
    EXPECT_TRUE(submittedTo("2").empty());
}

TEST_F(Services, GetStatusSaysOnlyWhatTheHostKnows) {
    const std::string status2 = onProfile("GetStatus", "", "profile_2");
    EXPECT_EQ(textOf(ask(status2), "tt:Position"), "none");  // nothing placed it yet
    ASSERT_EQ(codesOf(onProfile("AbsoluteMove", "<tptz:Position><tt:PanTilt x='0.5' y='-0.25'/><tt:Zoom x='1'/></tptz:Position>",
                                "profile_2")),
              "");
    EXPECT_EQ(textOf(ask(status2), "tt:PanTilt"), "x=0.5 y=-0.25 ");
    EXPECT_EQ(textOf(ask(status2), "tt:Zoom"), "x=1 ");

    const std::string status1 = onProfile("GetStatus", "");
    EXPECT_EQ(textOf(ask(status1), "tt:Position"), "none");  // a speed device's position is never known
    ask(kMove);
    EXPECT_EQ(textOf(ask(status1), "tt:PanTilt"), "MOVING");
    ask(onProfile("Stop", ""));
    EXPECT_EQ(textOf(ask(status1), "tt:PanTilt"), "IDLE");
}

TEST_F(Services, AMoveFromWhereTheHeadIsNeedsThatPlaceKnown) {
    const std::string relative = onProfile("RelativeMove", "<tptz:Translation><tt:PanTilt x='0.1' y='0'/></tptz:Translation>", "profile_2");
    const std::string panTiltOnly = onProfile("AbsoluteMove", "<tptz:Position><tt:PanTilt x='0.2' y='0.2'/></tptz:Position>", "profile_2");
    EXPECT_EQ(codesOf(relative), "env:Receiver ter:Action ter:NoStatus");
    EXPECT_EQ(codesOf(panTiltOnly), "env:Receiver ter:Action ter:NoStatus");  // and the zoom?
    EXPECT_TRUE(submittedTo("2").empty());
    ASSERT_EQ(codesOf(onProfile("AbsoluteMove", "<tptz:Position><tt:PanTilt x='0.2' y='0.2'/><tt:Zoom x='0.5'/></tptz:Position>",
                                "profile_2")),
              "");
    // From where the newest move sends it, without waiting for that move's outcome.
    core.holdOutcomes(true);
    EXPECT_EQ(codesOf(relative), "");
    EXPECT_EQ(codesOf(relative), "");
    EXPECT_EQ(codesOf(panTiltOnly), "");
    EXPECT_EQ(submittedTo("2"), (Strings{"move 20 20 50", "move 30 20 50", "move 40 20 50", "move 20 20 50"}));
}

// A body of many namespace declarations and many header blocks: each block's
// name once meant a walk of every declaration (time quadratic in the body:
// seconds for this one). Read here for correctness; bench/ has the figures.
TEST(SoapReading, ManyDeclarationsAndHeaderBlocksAreReadAsOne) {
    constexpr int kDeclarations = 20000, kBlocks = 20000;
    const auto body = [&](const std::string &lastBlock) {
        std::string text = "<e:Envelope";
        for (int i = 0; i < kDeclarations; ++i) text += " xmlns:p" + std::to_string(i) + "='urn:p" + std::to_string(i) + "'";
        text += " xmlns:e='http://www.w3.org/2003/05/soap-envelope' xmlns:tptz='http://www.onvif.org/ver20/ptz/wsdl'><e:Header>";
        for (int i = 0; i < kBlocks; ++i) text += "<p" + std::to_string(i % kDeclarations) + ":B e:mustUnderstand='false'/>";
        text += lastBlock + "</e:Header><e:Body><tptz:GetNodes/></e:Body></e:Envelope>";
        return text;
    };
    const size_t bound = 4 * 1024 * 1024;
    const RequestRead read = readSoapRequest(body(""), bound);
    ASSERT_TRUE(read.request) << read.fault.reason;
    EXPECT_EQ(read.request->name, "GetNodes");
    EXPECT_EQ(read.request->serviceNamespace, ns::kPtz);
    const RequestRead refused = readSoapRequest(body("<p7:Last e:mustUnderstand='true'/>"), bound);
    EXPECT_FALSE(refused.request);
    EXPECT_EQ(refused.fault.code, SoapFault::mustUnderstand);
    // A prefix declared again inside, nearer the name, is the one it means.
    const RequestRead inner = readSoapRequest(body("<p7:Last xmlns:e='urn:other' e:mustUnderstand='true'/>"), bound);
    EXPECT_TRUE(inner.request) << inner.fault.reason;
}

}  // namespace
}  // namespace pddll::host::onvif::testing
