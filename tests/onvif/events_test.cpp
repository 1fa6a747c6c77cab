// The Events service over the fake core, without HTTP: a pull point holds
// each device's link and driver state from its start and every change after
// it, a PullMessages waits for one within its timeout, and the subscriptions
// are bounded in number, in messages kept and in lifetime.
#include "onvif/event_subscriptions.h"
#include "onvif/services.h"
#include "onvif/soap_request.h"

#include "fake_core.h"
#include "soap_client.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pddll::host::onvif::testing {
namespace {

using Strings = std::vector<std::string>;

// Sends SOAP requests straight to OnvifServices and compares the answers as short strings, either
// notifications or fault codes. A test calls subscribe() first, because the path it returns is
// where later pulls, renewals and unsubscribes must go. Events enter through core.emit(), called
// directly or by linkOf(), and come back out in the envelope of a pull. ask() blocks until the
// answer arrives, while send() returns at once with a shared PendingAnswer, which a test needs
// when it must emit an event while its pull is still open.
constexpr const char *kBase = "http://127.0.0.1:8000";
// Bounds every ask(), so a lost answer fails the test after ten seconds instead of hanging the
// run.
constexpr std::chrono::seconds kLongestWait{10};

// One answer that may come from another thread.
struct PendingAnswer {
    std::mutex mutex;
    std::condition_variable came;
    std::optional<ServiceAnswer> answer;

    // The predicate covers an answer that came before the wait began, as well as spurious wakeups.
    // On timeout the result is empty and nothing is consumed, so the same object can be waited on
    // again: first 200 ms to see that nothing came, then up to ten seconds for the answer.
    std::optional<ServiceAnswer> waitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> lock(mutex);
        came.wait_for(lock, bound, [&] { return answer.has_value(); });
        return answer;
    }
};

// The arguments go in unescaped, so they must be well-formed XML. They may use the tev prefix,
// since the enclosing element declares it.
std::string tev(const std::string &operation, const std::string &arguments = "") {
    return "<tev:" + operation + " xmlns:tev='http://www.onvif.org/ver10/events/wsdl'>" + arguments + "</tev:" + operation + ">";
}
std::string wsnt(const std::string &operation, const std::string &arguments = "") {
    return "<wsnt:" + operation + " xmlns:wsnt='http://docs.oasis-open.org/wsn/b-2'>" + arguments + "</wsnt:" + operation + ">";
}
std::string pullMessages(const char *timeout, int limit = 100) {
    return tev("PullMessages", std::string("<tev:Timeout>") + timeout + "</tev:Timeout><tev:MessageLimit>" + std::to_string(limit) +
                                   "</tev:MessageLimit>");
}

// Each notification of an answer as "profile_1 LinkState down Changed".
Strings notifications(const std::string &envelope) {
    pugi::xml_document document;
    // EXPECT rather than ASSERT, because the ASSERT macros need a function that returns void. A
    // bad envelope is recorded as a failure and the walk goes on over whatever was parsed.
    EXPECT_TRUE(document.load_string(envelope.c_str())) << envelope;
    Strings seen;
    for (pugi::xpath_node found : document.select_nodes("//*[local-name()='NotificationMessage']")) {
        const pugi::xml_node message = found.node();
        const std::string topic = message.find_child([](pugi::xml_node n) { return std::string_view(n.name()) == "wsnt:Topic"; }).child_value();
        // The UtcTime condition picks the Message element that carries the items and
        // PropertyOperation, passing over a Message without that attribute.
        const pugi::xml_node body = message.select_node(".//*[local-name()='Message' and @UtcTime]").node();
        const std::string source = body.select_node(".//*[local-name()='Source']/*[@Name='ProfileToken']").node().attribute("Value").value();
        const std::string state = body.select_node(".//*[local-name()='Data']/*[@Name='State']").node().attribute("Value").value();
        // Only the last step of the topic path is kept: "a/b/LinkState" gives "LinkState". With no
        // slash, npos + 1 wraps to 0 and the whole topic stays.
        seen.push_back(source + " " + topic.substr(topic.rfind('/') + 1) + " " + state + " " + body.attribute("PropertyOperation").value());
    }
    return seen;
}

class Events : public ::testing::Test {
protected:
    std::shared_ptr<PendingAnswer> send(const std::string &path, const std::string &operation) {
        const RequestRead read = readSoapRequest(envelope(operation, std::nullopt));
        EXPECT_TRUE(read.request) << read.fault.reason;
        auto pending = std::make_shared<PendingAnswer>();
        if (!read.request) return pending;
        // The callback holds its own reference to the pending answer, so it can still run after
        // the test has stopped waiting and dropped its copy.
        services.answer(*read.request, kBase, path, [pending](ServiceAnswer answer) {
            std::lock_guard<std::mutex> lock(pending->mutex);
            EXPECT_FALSE(pending->answer) << "answered twice";
            pending->answer = std::move(answer);
            pending->came.notify_all();
        });
        return pending;
    }
    std::string ask(const std::string &path, const std::string &operation) {
        const std::optional<ServiceAnswer> answer = send(path, operation)->waitFor(kLongestWait);
        return answer ? answer->envelope : "no answer";
    }
    // A new pull point's own path.
    std::string subscribe(const char *lifetime = "PT60S") {
        const std::string answer = ask(kEventsServicePath, tev("CreatePullPointSubscription", std::string("<tev:InitialTerminationTime>") +
                                                                                              lifetime + "</tev:InitialTerminationTime>"));
        pugi::xml_document document;
        document.load_string(answer.c_str());
        const std::string address = document.select_node("//*[local-name()='Address']").node().child_value();
        // rfind with position 0 looks only at the start of the string, so this is a prefix test.
        EXPECT_EQ(address.rfind(std::string(kBase) + kEventSubscriptionPathPrefix, 0), 0u) << answer;
        // Cuts the 21 characters of kBase and leaves the path that send() expects. The size check
        // keeps substr from throwing when the answer was a fault and the address is empty.
        return address.size() > std::string_view(kBase).size() ? address.substr(std::string_view(kBase).size()) : "";
    }
    // Only an event is emitted: the fake's own stored link state stays as it was. The listeners
    // have run by the time this returns.
    void linkOf(const std::string &device, const char *state) {
        devices::DeviceEvent event;
        event.kind = devices::DeviceEvent::Kind::link;
        event.device = device;
        event.state = state;
        core.emit(event);
    }

    // Declared before services, which is built from it, so that it is also destroyed after it.
    FakeCore core;
    OnvifServices services{core};
};

TEST_F(Events, APullPointHoldsEachDevicesStateAndThenEachChange) {
    const std::string pullPoint = subscribe();
    EXPECT_EQ(notifications(ask(pullPoint, pullMessages("PT1S"))),
              (Strings{"profile_1 LinkState up Initialized", "profile_1 DriverState open Initialized",
                       "profile_2 LinkState up Initialized", "profile_2 DriverState open Initialized"}));
    linkOf("1", "down");
    linkOf("1", "down");  // no change: no message
    devices::DeviceEvent failed;
    // Unlike linkOf(), this event and the next fill no state field. The test expects them to show
    // as DriverState failed and then open.
    failed.kind = devices::DeviceEvent::Kind::fault;
    failed.device = "2";
    failed.message = "the driver process ended";
    core.emit(failed);
    devices::DeviceEvent opened;
    opened.kind = devices::DeviceEvent::Kind::call;
    opened.device = "2";
    opened.call = "pddll_init(0xC0FFEE02, 0, 0, sendData, setParameter)";
    opened.result = 77;
    core.emit(opened);
    EXPECT_EQ(notifications(ask(pullPoint, pullMessages("PT1S"))),
              (Strings{"profile_1 LinkState down Changed", "profile_2 DriverState failed Changed", "profile_2 DriverState open Changed"}));
    // Taken once: a second pull with no wait has none.
    EXPECT_EQ(notifications(ask(pullPoint, pullMessages("PT0S"))), Strings{});
    // A synchronization point gives the state as it is now.
    EXPECT_EQ(faultCodes(ask(pullPoint, tev("SetSynchronizationPoint"))), "");
    // The fake still stores "connected" for device 1, so the expected "down" has to come from the
    // events seen earlier. The limit of 1 returns just the first of the states.
    EXPECT_EQ(notifications(ask(pullPoint, pullMessages("PT0S", 1))), Strings{"profile_1 LinkState down Initialized"});
}

TEST_F(Events, APullWaitsForAMessageWithinItsTimeout) {
    const std::string pullPoint = subscribe();
    // Without this the next pull would be answered at once with the four initial states and would
    // not wait.
    ask(pullPoint, pullMessages("PT0S"));  // the initial states
    const auto waiting = send(pullPoint, pullMessages("PT20S"));
    EXPECT_FALSE(waiting->waitFor(std::chrono::milliseconds(200)));  // nothing yet: it waits
    std::thread([&] { linkOf("2", "down"); }).join();  // from another thread, as a device's
    const std::optional<ServiceAnswer> answer = waiting->waitFor(kLongestWait);
    ASSERT_TRUE(answer);
    EXPECT_EQ(notifications(answer->envelope), Strings{"profile_2 LinkState down Changed"});
    // With nothing to come, it is answered empty once its timeout passes.
    const auto empty = send(pullPoint, pullMessages("PT0.3S"));
    // 100 ms is well inside the 300 ms timeout, so an answer here would have come too early.
    EXPECT_FALSE(empty->waitFor(std::chrono::milliseconds(100)));
    const std::optional<ServiceAnswer> late = empty->waitFor(kLongestWait);
    ASSERT_TRUE(late);
    EXPECT_EQ(faultCodes(late->envelope), "");
    EXPECT_EQ(notifications(late->envelope), Strings{});
}

TEST_F(Events, SubscriptionsAreBoundedInNumberAndInMessagesKept) {
    // The limits are read from a default EventBounds, which fits because the fixture passes no
    // bounds of its own to the services.
    const EventBounds bounds;
    Strings pullPoints;
    for (size_t i = 0; i < bounds.maxSubscriptions; ++i) pullPoints.push_back(subscribe());
    EXPECT_EQ(faultCodes(ask(kEventsServicePath, tev("CreatePullPointSubscription"))), "env:Receiver ter:Action ter:MaxPullPoints");
    // Frees one place, without which the subscribe() below would meet the same MaxPullPoints
    // fault.
    EXPECT_EQ(faultCodes(ask(pullPoints.back(), wsnt("Unsubscribe"))), "");
    EXPECT_EQ(faultCodes(ask(pullPoints.back(), pullMessages("PT0S"))), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    const std::string again = subscribe();
    EXPECT_NE(again, pullPoints.back());  // a number is never given twice
    // A client that never pulls holds the newest messages only.
    for (size_t i = 0; i < bounds.maxMessagesKept + 10; ++i) linkOf("1", i % 2 ? "connected" : "down");
    // The large limit leaves the cut to the subscription's own bound rather than to the request.
    const Strings kept = notifications(ask(again, pullMessages("PT0S", 100000)));
    EXPECT_EQ(kept.size(), bounds.maxMessagesKept);
    EXPECT_EQ(kept.back(), "profile_1 LinkState up Changed");
    // Operations of a pull point only at a pull point's address.
    EXPECT_EQ(faultCodes(ask(kEventsServicePath, pullMessages("PT0S"))), "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(faultCodes(ask(std::string(kEventSubscriptionPathPrefix) + "999", wsnt("Renew"))),
              "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(faultCodes(ask(again, pullMessages("PT0S", 0))), "env:Sender ter:InvalidArgs");
}

TEST_F(Events, AnExpiredSubscriptionIsFreedAndARenewedOneLives) {
    const std::string expiring = subscribe("PT1S");
    const std::string renewed = subscribe("PT1S");
    // Both subscriptions start with one second, so this renewal is all that sets them apart. It
    // has to arrive before that second is over.
    const std::string renewal = ask(renewed, wsnt("Renew", "<wsnt:TerminationTime>PT60S</wsnt:TerminationTime>"));
    EXPECT_EQ(faultCodes(renewal), "");
    EXPECT_NE(renewal.find("wsnt:TerminationTime"), std::string::npos) << renewal;
    // Bounded: 50 looks, 100 ms apart.
    std::string answer;
    // The loop gives expiry up to about five seconds and ends at the first fault. It also shows
    // that pulling does not prolong a subscription: if it did, a look every 100 ms would keep this
    // one alive and the answer would stay empty.
    for (int look = 0; look < 50; ++look) {
        answer = faultCodes(ask(expiring, pullMessages("PT0S")));
        if (!answer.empty()) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(answer, "env:Sender ter:InvalidArgVal ter:ResourceUnknown");
    EXPECT_EQ(faultCodes(ask(renewed, pullMessages("PT0S"))), "");
    // A termination time that is neither a duration nor a later instant is refused.
    EXPECT_EQ(faultCodes(ask(kEventsServicePath, tev("CreatePullPointSubscription", "<tev:InitialTerminationTime>soon"
                                                                                   "</tev:InitialTerminationTime>"))),
              "env:Sender ter:InvalidArgVal ter:UnacceptableInitialTerminationTime");
}

}  // namespace
}  // namespace pddll::host::onvif::testing
