// The Events service: pull points over the store of subscriptions
// (event_subscriptions), one function an operation, one row in the table at
// the end. A subscription is reached at its own address, the service's
// subscription path and its number; Renew and Unsubscribe are
// WS-BaseNotification's, the rest ONVIF's.
#include "onvif/event_subscriptions.h"
#include "onvif/service_support.h"

#include <charconv>
#include <ctime>

namespace pddll::host::onvif {

namespace {

constexpr const char *kConcreteSetDialect = "http://www.onvif.org/ver10/tev/topicExpression/ConcreteSet";
constexpr const char *kConcreteDialect = "http://docs.oasis-open.org/wsn/t-1/TopicExpression/Concrete";
// How far ahead a termination time may be read at all; the store holds it to its own bound.
constexpr std::chrono::hours kFarthestTermination{24 * 366};

EventSubscriptions &store(const ServiceCall &call) { return *call.events; }

void declareEventNamespaces(pugi::xml_node element) {
    element.append_attribute("xmlns:tev") = ns::kEvents;
    element.append_attribute("xmlns:wsnt") = ns::kNotification;
    element.append_attribute("xmlns:wsa") = ns::kAddressing;
    element.append_attribute("xmlns:wstop") = ns::kTopicSet;
    element.append_attribute("xmlns:tns1") = ns::kTopics;
}

std::string subscriptionPath(uint64_t id) { return std::string(kEventSubscriptionPathPrefix) + std::to_string(id); }

// The subscription the request's address names; a fault otherwise.
uint64_t subscriptionNamed(const ServiceCall &call) {
    const std::string_view prefix = kEventSubscriptionPathPrefix;
    uint64_t id = 0;
    if (call.path.size() > prefix.size() && call.path.compare(0, prefix.size(), prefix) == 0) {
        const char *begin = call.path.data() + prefix.size(), *end = call.path.data() + call.path.size();
        const auto [stop, error] = std::from_chars(begin, end, id);
        if (error == std::errc() && stop == end) return id;
    }
    throw Refused{faults::invalidArgVal("ResourceUnknown", "no subscription at this address: it is a subscription's own address "
                                                           "(SubscriptionReference) that takes this operation")};
}

SoapFault unknownSubscription() {
    return faults::invalidArgVal("ResourceUnknown", "no such subscription: it expired or was unsubscribed");
}

// "2027-01-05T04:50:00Z" as an instant; nothing unless it is one in UTC.
std::optional<std::chrono::system_clock::time_point> parseUtcDateTime(const std::string &text) {
    std::tm parts{};
    const char *end = strptime(text.c_str(), "%Y-%m-%dT%H:%M:%S", &parts);
    if (!end) return std::nullopt;
    if (*end == '.') {
        ++end;
        while (*end >= '0' && *end <= '9') ++end;  // parts of a second: not kept
    }
    if (std::string_view(end) != "Z") return std::nullopt;
    return std::chrono::system_clock::from_time_t(timegm(&parts));
}

// A termination time (WS-BaseNotification's: a duration or an instant) as a
// lifetime from now; the store's default when none is given.
std::chrono::milliseconds lifetimeOf(const ServiceCall &call, const char *argument, const char *fault) {
    const std::string text = call.argument(argument);
    if (text.empty()) return store(call).bounds().defaultLifetime;
    if (const auto duration = parseDuration(text, kFarthestTermination)) return *duration;
    if (const auto instant = parseUtcDateTime(text)) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*instant - std::chrono::system_clock::now());
        if (left.count() > 0) return left;
    }
    throw Refused{faults::invalidArgVal(fault, "a termination time is a duration (PT60S) or a later instant in UTC, not '" + shown(text) + "'")};
}

void addTimes(pugi::xml_node parent, const char *prefix, std::chrono::system_clock::time_point terminates) {
    addText(parent, (std::string(prefix) + "CurrentTime").c_str(), utcDateTime(std::chrono::system_clock::now()));
    addText(parent, (std::string(prefix) + "TerminationTime").c_str(), utcDateTime(terminates));
}

void addNotification(pugi::xml_node parent, const EventMessage &message) {
    pugi::xml_node notification = parent.append_child("wsnt:NotificationMessage");
    pugi::xml_node topic = notification.append_child("wsnt:Topic");
    topic.append_attribute("Dialect") = kConcreteSetDialect;
    topic.text() = message.topic;
    pugi::xml_node body = notification.append_child("wsnt:Message").append_child("tt:Message");
    body.append_attribute("UtcTime") = utcDateTime(message.time).c_str();
    body.append_attribute("PropertyOperation") = message.initialized ? "Initialized" : "Changed";
    pugi::xml_node source = body.append_child("tt:Source").append_child("tt:SimpleItem");
    source.append_attribute("Name") = "ProfileToken";
    source.append_attribute("Value") = message.profile.c_str();
    pugi::xml_node data = body.append_child("tt:Data").append_child("tt:SimpleItem");
    data.append_attribute("Name") = "State";
    data.append_attribute("Value") = message.state.c_str();
}

// ---- the operations ----

void getServiceCapabilities(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("tev:GetServiceCapabilitiesResponse");
    declareEventNamespaces(response);
    addEventsServiceCapabilities(response, call);
    call.finish(envelope);
}

void getEventProperties(ServiceCall &call) {
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("tev:GetEventPropertiesResponse");
    declareEventNamespaces(response);
    addText(response, "tev:TopicNamespaceLocation", "http://www.onvif.org/onvif/ver10/topics/topicns.xml");
    addText(response, "wsnt:FixedTopicSet", "true");
    pugi::xml_node controller = response.append_child("wstop:TopicSet").append_child("tns1:PTZController");
    for (const char *topic : {topic::kLink, topic::kDriver}) {
        const std::string leaf = std::string(topic).substr(std::string_view(topic).rfind('/') + 1);
        pugi::xml_node node = controller.append_child(("tns1:" + leaf).c_str());
        node.append_attribute("wstop:topic") = "true";
        pugi::xml_node description = node.append_child("tt:MessageDescription");
        description.append_attribute("IsProperty") = "true";
        pugi::xml_node source = description.append_child("tt:Source").append_child("tt:SimpleItemDescription");
        source.append_attribute("Name") = "ProfileToken";
        source.append_attribute("Type") = "tt:ReferenceToken";
        pugi::xml_node data = description.append_child("tt:Data").append_child("tt:SimpleItemDescription");
        data.append_attribute("Name") = "State";
        data.append_attribute("Type") = "xs:string";
        data.append_attribute("xmlns:xs") = "http://www.w3.org/2001/XMLSchema";
    }
    addText(response, "wsnt:TopicExpressionDialect", kConcreteDialect);
    addText(response, "wsnt:TopicExpressionDialect", kConcreteSetDialect);
    addText(response, "tev:MessageContentFilterDialect", "");  // no content filters
    addText(response, "tev:MessageContentSchemaLocation", "http://www.onvif.org/onvif/ver10/schema/onvif.xsd");
    call.finish(envelope);
}

void createPullPointSubscription(ServiceCall &call) {
    // A Filter is taken but not applied: the topics are few, and every
    // message goes to every subscription.
    const std::chrono::milliseconds lifetime = lifetimeOf(call, "InitialTerminationTime", "UnacceptableInitialTerminationTime");
    const std::optional<EventSubscriptions::Created> created = store(call).create(lifetime);
    if (!created) {
        throw Refused{faults::refusedAction("MaxPullPoints", "as many pull points are open as this device keeps (" +
                                                                 std::to_string(store(call).bounds().maxSubscriptions) + ")")};
    }
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("tev:CreatePullPointSubscriptionResponse");
    declareEventNamespaces(response);
    addText(response.append_child("tev:SubscriptionReference"), "wsa:Address", call.baseAddress + subscriptionPath(created->id));
    addText(response, "wsnt:CurrentTime", utcDateTime(std::chrono::system_clock::now()));
    addText(response, "wsnt:TerminationTime", utcDateTime(created->terminates));
    call.finish(envelope);
}

void pullMessages(ServiceCall &call) {
    const uint64_t id = subscriptionNamed(call);
    const std::optional<std::chrono::milliseconds> timeout = parseDuration(call.argument("Timeout"), kFarthestTermination);
    const std::string limitText = call.argument("MessageLimit");
    int64_t limit = 0;
    const auto [end, error] = std::from_chars(limitText.data(), limitText.data() + limitText.size(), limit);
    if (!timeout || limitText.empty() || error != std::errc() || end != limitText.data() + limitText.size() || limit < 1) {
        throw Refused{faults::invalidArgs("PullMessages takes a Timeout (an xs:duration) and a MessageLimit of 1 or more")};
    }
    const size_t held = size_t(std::min<int64_t>(limit, int64_t(store(call).bounds().maxMessagesKept)));
    store(call).pull(id, *timeout, held, [done = call.done](std::optional<Pulled> pulled) {
        if (!pulled) return done(faultAnswer(unknownSubscription()));
        ResponseEnvelope envelope;
        pugi::xml_node response = envelope.body().append_child("tev:PullMessagesResponse");
        declareEventNamespaces(response);
        addTimes(response, "tev:", pulled->terminates);
        for (const EventMessage &message : pulled->messages) addNotification(response, message);
        done(okAnswer(envelope));
    });
}

void setSynchronizationPoint(ServiceCall &call) {
    if (!store(call).synchronize(subscriptionNamed(call))) throw Refused{unknownSubscription()};
    ResponseEnvelope envelope;
    declareEventNamespaces(envelope.body().append_child("tev:SetSynchronizationPointResponse"));
    call.finish(envelope);
}

void renew(ServiceCall &call) {
    const uint64_t id = subscriptionNamed(call);
    const auto terminates = store(call).renew(id, lifetimeOf(call, "TerminationTime", "UnacceptableTerminationTime"));
    if (!terminates) throw Refused{unknownSubscription()};
    ResponseEnvelope envelope;
    pugi::xml_node response = envelope.body().append_child("wsnt:RenewResponse");
    declareEventNamespaces(response);
    addText(response, "wsnt:TerminationTime", utcDateTime(*terminates));
    addText(response, "wsnt:CurrentTime", utcDateTime(std::chrono::system_clock::now()));
    call.finish(envelope);
}

void unsubscribe(ServiceCall &call) {
    if (!store(call).remove(subscriptionNamed(call))) throw Refused{unknownSubscription()};
    ResponseEnvelope envelope;
    declareEventNamespaces(envelope.body().append_child("wsnt:UnsubscribeResponse"));
    call.finish(envelope);
}

const HandlerRow kEventsOperations[] = {
    {"GetServiceCapabilities", getServiceCapabilities},
    {"GetEventProperties", getEventProperties},
    {"CreatePullPointSubscription", createPullPointSubscription},
    {"PullMessages", pullMessages},
    {"SetSynchronizationPoint", setSynchronizationPoint},
};

const HandlerRow kNotificationOperations[] = {
    {"Renew", renew},
    {"Unsubscribe", unsubscribe},
};

}  // namespace

void answerEventsService(ServiceCall &call) {
    const Handler handler = call.request.serviceNamespace == ns::kEvents ? handlerFor(kEventsOperations, call.request.name)
                                                                          : handlerFor(kNotificationOperations, call.request.name);
    if (!handler) return call.fail(faults::actionNotSupported("the events service has no operation " + shown(call.request.name)));
    handler(call);
}

void addEventsServiceCapabilities(pugi::xml_node parent, const ServiceCall &call) {
    pugi::xml_node capabilities = parent.append_child("tev:Capabilities");
    if (!parent.attribute("xmlns:tev")) capabilities.append_attribute("xmlns:tev") = ns::kEvents;
    capabilities.append_attribute("WSSubscriptionPolicySupport") = "false";
    capabilities.append_attribute("WSPausableSubscriptionManagerInterfaceSupport") = "false";
    capabilities.append_attribute("MaxNotificationProducers") = "0";
    capabilities.append_attribute("MaxPullPoints") = std::to_string(store(call).bounds().maxSubscriptions).c_str();
    capabilities.append_attribute("PersistentNotificationStorage") = "false";
}

}  // namespace pddll::host::onvif
