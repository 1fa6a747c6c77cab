// The console's server through real HTTP on 127.0.0.1, against a backend
// that records what reaches it: every route, every refusal (with its status,
// and no backend call), the event stream, and clients that misbehave.
#include "console/web/server.h"

#include "console/web/device_json.h"
#include "console/web/event_hub.h"
#include "devices/device_core.h"
#include "support/socket_crowd.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
namespace devices = pddll::host::devices;
using pddll::host::Operation;
using pddll::host::console::Server;
using pddll::host::console::ServerOptions;

constexpr auto kTimeout = 5s;  // for any one exchange with the server

std::string describe(const Operation &command) {
    const auto number = [&](int i) { return std::to_string(command.numbers[i]); };
    switch (command.kind) {
    case Operation::gotoPreset: return "goto " + number(0);
    case Operation::storePreset: return "store " + number(0) + (command.name.empty() ? "" : " " + command.name);
    case Operation::aux: return "aux " + number(0);
    case Operation::move: return "move " + number(0) + " " + number(1) + " " + number(2);
    case Operation::event: return "event " + command.name + "=" + command.value;
    case Operation::exec: return "exec " + number(0) + " " + number(1);
    }
    return "?";
}

// A test double: records every call that reaches it; its answers are canned.
// Device "1" exists, no other. A command is queued (202) unless a test says
// it settles at once; a test completes a queued one with complete().
class RecordingCore : public devices::DeviceCore {
public:
    RecordingCore() {
        driver_.models = {"M1"};
        devices::DeviceState device;
        device.id = "1";
        device.uri = "log";
        device.link = devices::LinkState::logOnly;
        device.driver = devices::DriverState::open;
        device.model = "M1";
        device.parameters = {{"address", "5"}};
        device.presets = {{3, "Door", {}}};
        device_ = device;
    }

    const devices::DriverDescription &driver() const override {
        record("driver");
        return driver_;
    }
    std::vector<devices::DeviceState> devices() const override {
        record("devices");
        return {device_};
    }
    std::optional<devices::DeviceState> device(const std::string &id) const override {
        record("device " + id);
        if (id != "1") return std::nullopt;
        return device_;
    }
    devices::Submitted submit(const std::string &device, const Operation &command, devices::OutcomeHandler done,
                              const devices::CommandOptions &options) override {
        std::string lease;
        if (options.lease) lease = " lease " + std::to_string(options.lease->count()) + " ms";
        record("submit " + device + " " + describe(command) + lease);
        return answer(std::move(done));
    }
    devices::Submitted stopMoving(const std::string &device, devices::OutcomeHandler done) override {
        record("stop " + device);
        return answer(std::move(done));
    }
    devices::Submitted reopen(const std::string &device, devices::OutcomeHandler done) override {
        record("reopen " + device);
        return answer(std::move(done));
    }
    bool forgetPreset(const std::string &device, int32_t number) override {
        record("forget " + device + " " + std::to_string(number));
        return false;
    }
    void subscribe(std::function<void(const devices::DeviceEvent &)> listener) override {
        std::lock_guard lock(mutex_);
        listener_ = std::move(listener);
    }

    // What submit() answers from now on: settled at once with that outcome,
    // or queued (nothing), replacing `replaced` when not 0.
    void answerSubmit(std::optional<devices::Outcome> settled, devices::CommandId replaced = 0) {
        std::lock_guard lock(mutex_);
        settled_ = std::move(settled);
        replaced_ = replaced;
    }
    // The outcome of the last queued command, as the device's worker tells it: from another thread.
    void complete(devices::Outcome outcome) {
        devices::OutcomeHandler done;
        {
            std::lock_guard lock(mutex_);
            done = std::move(waiting_);
            outcome.id = lastId_;
        }
        ASSERT_TRUE(done) << "no command waits for its outcome";
        std::thread([done, outcome] { done(outcome); }).join();
    }
    bool waiting() {
        std::lock_guard lock(mutex_);
        return static_cast<bool>(waiting_);
    }

    // As the devices' threads do: from the caller's thread.
    void emit(const devices::DeviceEvent &event) {
        std::function<void(const devices::DeviceEvent &)> listener;
        {
            std::lock_guard lock(mutex_);
            listener = listener_;
        }
        ASSERT_TRUE(listener) << "the server did not subscribe";
        listener(event);
    }

    std::vector<std::string> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    devices::Submitted answer(devices::OutcomeHandler done) {
        std::lock_guard lock(mutex_);
        devices::Submitted submitted;
        submitted.id = ++lastId_;
        submitted.replaced = replaced_;
        if (settled_) {
            submitted.settled = *settled_;
            submitted.settled->id = submitted.id;
        } else {
            waiting_ = std::move(done);
        }
        return submitted;
    }
    void record(std::string call) const {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex mutex_;
    mutable std::vector<std::string> calls_;
    devices::DriverDescription driver_;
    devices::DeviceState device_;
    std::function<void(const devices::DeviceEvent &)> listener_;
    std::optional<devices::Outcome> settled_;
    devices::CommandId replaced_ = 0, lastId_ = 0;
    devices::OutcomeHandler waiting_;
};

// A link event whose message is `text`: its JSON holds "message":"text".
devices::DeviceEvent linkEvent(const std::string &text) {
    devices::DeviceEvent event;
    event.kind = devices::DeviceEvent::Kind::link;
    event.device = "1";
    event.state = "connected";
    event.message = text;
    return event;
}

devices::Outcome refusedOutcome(devices::Refusal refusal, int32_t result = 0) {
    devices::Outcome outcome;
    outcome.kind = devices::Outcome::Kind::refused;
    outcome.refusal = refusal;
    outcome.result = result;
    outcome.reason = devices::refusalText(refusal);
    return outcome;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

// One client connection, every operation bounded by kTimeout.
class Client {
public:
    explicit Client(uint16_t port) : stream_(io_) {
        stream_.expires_after(kTimeout);
        stream_.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                              [this](beast::error_code error) { error_ = error; });
        run();
        EXPECT_FALSE(error_) << error_.message();
    }

    void sendRaw(const std::string &bytes) {
        stream_.expires_after(kTimeout);
        asio::async_write(stream_, asio::buffer(bytes), [this](beast::error_code error, size_t) { error_ = error; });
        run();
    }

    void send(Request request) {
        stream_.expires_after(kTimeout);
        http::async_write(stream_, request, [this](beast::error_code error, size_t) { error_ = error; });
        run();
    }

    // Nothing when the server closed the connection or did not answer.
    std::optional<Response> receive() {
        http::response_parser<http::string_body> parser;
        parser.body_limit(64 * 1024 * 1024);
        stream_.expires_after(kTimeout);
        http::async_read(stream_, buffer_, parser, [this](beast::error_code error, size_t) { error_ = error; });
        run();
        if (error_) return std::nullopt;
        return parser.release();
    }

    // Reads what arrives until `needle` is among it; false when the
    // connection ends (or kTimeout passes) first.
    bool readUntil(std::string_view needle) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (raw_.find(needle) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // What was read with every event's "time" taken out: the server's clock
    // is no text a test can name.
    std::string untimed() const { return std::regex_replace(raw_, std::regex(R"(,"time":[0-9]+)"), ""); }
    bool readUntilUntimed(std::string_view needle) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (untimed().find(needle) == std::string::npos) {
            if (!readSome(deadline)) return false;
        }
        return true;
    }

    // True when the server ends the connection within kTimeout (what it
    // still sends is read and counted).
    bool endsConnection() {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (readSome(deadline)) {
        }
        return error_ == asio::error::eof || error_ == asio::error::connection_reset;
    }

    const std::string &raw() const { return raw_; }
    size_t bytesRead() const { return bytesRead_; }
    // Something came that was not read yet.
    bool readable() {
        beast::error_code ignored;
        return stream_.socket().available(ignored) > 0 || buffer_.size() > 0;
    }

private:
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        char chunk[64 * 1024];
        size_t got = 0;
        stream_.expires_at(deadline);
        stream_.async_read_some(asio::buffer(chunk), [&](beast::error_code error, size_t n) {
            error_ = error;
            got = n;
        });
        run();
        bytesRead_ += got;
        // The start is what tests look at; runs of '#', the padding some send, are kept as one.
        for (size_t i = 0; i < got && raw_.size() < 1024 * 1024; ++i) {
            if (chunk[i] != '#' || raw_.empty() || raw_.back() != '#') raw_ += chunk[i];
        }
        return !error_;
    }

    void run() {
        io_.restart();
        io_.run();
    }

    asio::io_context io_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    beast::error_code error_;
    std::string raw_;
    size_t bytesRead_ = 0;
};

class ConsoleServer : public ::testing::Test {
protected:
    void SetUp() override {
        ServerOptions options = serverOptions();
        options.listen = {"127.0.0.1", 0};
        server_ = std::make_unique<Server>(io_, backend_, options);
        server_->start();
        port_ = server_->port();
        // As serve runs it: several threads, each connection on its own strand.
        for (int thread = 0; thread < 4; ++thread) threads_.emplace_back([this] { io_.run(); });
    }

    void TearDown() override {
        io_.stop();
        for (std::thread &thread : threads_) thread.join();
        server_.reset();
    }

    virtual ServerOptions serverOptions() { return {}; }

    std::string host() const { return "127.0.0.1:" + std::to_string(port_); }

    // A well-formed request, as the page sends it.
    Request request(http::verb method, const std::string &target, const std::string &body = "") const {
        Request request(method, target, 11);
        request.set(http::field::host, host());
        request.set(http::field::authorization, "Bearer " + server_->token());
        if (method == http::verb::post) request.set(http::field::content_type, "application/json");
        request.body() = body;
        request.prepare_payload();
        return request;
    }

    Response exchange(const Request &request) {
        Client client(port_);
        client.send(request);
        auto response = client.receive();
        if (!response) {
            ADD_FAILURE() << "no answer to " << request.target();
            return Response{};
        }
        return *response;
    }

    std::string eventsRequest(const std::string &extraHeaders = "") const {
        return "GET /api/events?token=" + server_->token() + " HTTP/1.1\r\nHost: " + host() + "\r\n" +
               extraHeaders + "\r\n";
    }

    asio::io_context io_;
    RecordingCore backend_;
    std::unique_ptr<Server> server_;
    uint16_t port_ = 0;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------- routes

TEST_F(ConsoleServer, ServesThePageWithItsTokenAndAPolicy) {
    Request page = request(http::verb::get, "/?token=" + server_->token());
    page.erase(http::field::authorization);  // as a browser opens the printed address
    const Response response = exchange(page);
    EXPECT_EQ(response.result_int(), 200u);
    EXPECT_EQ(response[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(response.body().find("console.js?token=" + server_->token()), std::string::npos);
    EXPECT_EQ(response.body().find("{{token}}"), std::string::npos);
    EXPECT_NE(response["Content-Security-Policy"].find("script-src 'self'"), std::string::npos);
    EXPECT_EQ(response[http::field::cache_control], "no-store");

    for (const auto &[path, type] : {std::pair{"/console.js", "text/javascript; charset=utf-8"},
                                     std::pair{"/console.css", "text/css; charset=utf-8"}}) {
        Request asset = request(http::verb::get, std::string(path) + "?token=" + server_->token());
        asset.erase(http::field::authorization);
        const Response answer = exchange(asset);
        EXPECT_EQ(answer.result_int(), 200u) << path;
        EXPECT_EQ(answer[http::field::content_type], type) << path;
        EXPECT_FALSE(answer.body().empty()) << path;
    }
    EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(ConsoleServer, AnswersTheReadingRoutesFromTheCore) {
    const Response driver = exchange(request(http::verb::get, "/api/driver"));
    EXPECT_EQ(driver.result_int(), 200u);
    EXPECT_EQ(driver[http::field::content_type], "application/json");
    EXPECT_NE(driver.body().find(R"("models":["M1"])"), std::string::npos) << driver.body();
    const Response devices = exchange(request(http::verb::get, "/api/devices"));
    EXPECT_EQ(devices.result_int(), 200u);
    for (const char *part : {R"("id":"1")", R"("driver":"open")", R"("model":"M1")",
                             R"("parameters":[{"name":"address","value":"5"}])", R"("presets":[{"name":"Door","number":3,"position":null}])",
                             R"("position":null)", R"("speed":null)", R"("lease":null)"}) {
        EXPECT_NE(devices.body().find(part), std::string::npos) << part << " in " << devices.body();
    }
    EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"driver", "devices"}));
}

struct Accepted {
    const char *body;
    const char *submitted;  // as RecordingCore records it
};

class ConsoleServerCommand : public ConsoleServer, public ::testing::WithParamInterface<Accepted> {};

TEST_P(ConsoleServerCommand, ReachesTheBackendAsTheCommand) {
    const Response response = exchange(request(http::verb::post, "/api/devices/1/command", GetParam().body));
    EXPECT_EQ(response.result_int(), 202u) << response.body();
    EXPECT_NE(response.body().find(R"("id":1)"), std::string::npos) << response.body();
    EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"device 1", GetParam().submitted}));
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ConsoleServerCommand,
    ::testing::Values(Accepted{R"({"kind":"goto","preset":5})", "submit 1 goto 5"},
                      Accepted{R"({"kind":"store","preset":22})", "submit 1 store 22"},
                      Accepted{R"({"kind":"store","preset":22,"name":"Gate"})", "submit 1 store 22 Gate"},
                      Accepted{R"({"kind":"goto","preset":5,"wait":false})", "submit 1 goto 5"},
                      Accepted{R"({"kind":"aux","index":7})", "submit 1 aux 7"},
                      Accepted{R"({"kind":"move","pan":10,"tilt":-5,"zoom":0})", "submit 1 move 10 -5 0"},
                      Accepted{R"({"zoom":100,"tilt":0,"pan":-10,"kind":"move"})", "submit 1 move -10 0 100"},
                      Accepted{R"({"kind":"event","name":"Acceleration","value":"3"})", "submit 1 event Acceleration=3"},
                      Accepted{R"({"kind":"event","name":"address","value":""})", "submit 1 event address="},
                      Accepted{R"({"kind":"control","id":"7","value":"1"})", "submit 1 event 7=1"},
                      Accepted{R"({"kind":"goto","preset":-2147483648})", "submit 1 goto -2147483648"},
                      Accepted{R"({"kind":"aux","index":2147483647})", "submit 1 aux 2147483647"},
                      Accepted{" {\"kind\" : \"goto\",\n \"preset\" : 1 } ", "submit 1 goto 1"}));

// What the core made of a command at once is what the client is told: a
// command it did not take is never answered 202.
struct QueueAnswer {
    const char *what;
    std::optional<devices::Outcome> settled;  // none: queued
    devices::CommandId replaced;
    unsigned status;
    const char *bodyHas;     // a text the body holds
    const char *retryAfter;  // the Retry-After field, "" for none
};

void PrintTo(const QueueAnswer &c, std::ostream *out) { *out << c.what; }

class ConsoleServerQueue : public ConsoleServer, public ::testing::WithParamInterface<QueueAnswer> {};

TEST_P(ConsoleServerQueue, AnswersWhatTheCoreDid) {
    backend_.answerSubmit(GetParam().settled, GetParam().replaced);
    const Response response =
        exchange(request(http::verb::post, "/api/devices/1/command", R"({"kind":"move","pan":4,"tilt":5,"zoom":6})"));
    EXPECT_EQ(response.result_int(), GetParam().status) << response.body();
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_NE(response.body().find(GetParam().bodyHas), std::string::npos) << response.body();
    EXPECT_EQ(std::string(response["Retry-After"]), GetParam().retryAfter);
    if (GetParam().status != 202) {
        EXPECT_EQ(response.body().find("\"queued\":true"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConsoleServerQueue,
    ::testing::Values(
        QueueAnswer{"queued", std::nullopt, 0, 202, R"("queued":true)", ""},
        QueueAnswer{"replaced a waiting move", std::nullopt, 7, 202, R"("replaced":7)", ""},
        QueueAnswer{"queue full", refusedOutcome(devices::Refusal::queueFull), 0, 503,
                    R"("error":"the device's queue is full)", "1"},
        QueueAnswer{"stopping", refusedOutcome(devices::Refusal::stopping), 0, 503, R"("refusal":"stopping")", ""},
        QueueAnswer{"driver failed", refusedOutcome(devices::Refusal::notOpen), 0, 409, R"("refusal":"notOpen")", ""},
        QueueAnswer{"link down", refusedOutcome(devices::Refusal::linkDown), 0, 409, R"("refusal":"linkDown")", ""},
        QueueAnswer{"too long", refusedOutcome(devices::Refusal::invalid), 0, 400, R"("refusal":"invalid")", ""}));

// With "wait": the answer is the outcome, given only once the core knows it.
struct WaitedAnswer {
    const char *what;
    devices::Outcome outcome;
    unsigned status;
    const char *bodyHas;
};

void PrintTo(const WaitedAnswer &c, std::ostream *out) { *out << c.what; }

devices::Outcome calledOutcome(bool delivered) {
    devices::Outcome outcome;
    outcome.kind = devices::Outcome::Kind::called;
    outcome.sent = {{"goto-  5.", delivered, delivered ? "" : "the link is down"}};
    outcome.delivered = delivered;
    return outcome;
}

devices::Outcome otherOutcome(devices::Outcome::Kind kind) {
    devices::Outcome outcome;
    outcome.kind = kind;
    outcome.replacedBy = 9;
    outcome.reason = "pddll_execute(handle, 102, 5): timed out after 10 s (the driver hangs)";
    return outcome;
}

class ConsoleServerWait : public ConsoleServer, public ::testing::WithParamInterface<WaitedAnswer> {};

TEST_P(ConsoleServerWait, AnswersWithTheOutcomeOnceItIsKnown) {
    Client client(port_);
    client.send(request(http::verb::post, "/api/devices/1/command", R"({"kind":"goto","preset":5,"wait":true})"));
    for (int i = 0; i < 500 && !backend_.waiting(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(backend_.waiting());
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(client.readable()) << "answered before the outcome was known";
    backend_.complete(GetParam().outcome);
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), GetParam().status) << response->body();
    EXPECT_NE(response->body().find(GetParam().bodyHas), std::string::npos) << response->body();
    EXPECT_NE(response->body().find(R"("id":1)"), std::string::npos) << response->body();
}

INSTANTIATE_TEST_SUITE_P(
    Outcomes, ConsoleServerWait,
    ::testing::Values(
        WaitedAnswer{"called and delivered", calledOutcome(true), 200, R"("delivered":true)"},
        WaitedAnswer{"called, not delivered", calledOutcome(false), 200, R"("delivered":false)"},
        WaitedAnswer{"refused by the driver", refusedOutcome(devices::Refusal::driverRefused, -2), 422, R"("result":-2)"},
        WaitedAnswer{"the driver failed meanwhile", refusedOutcome(devices::Refusal::notOpen), 409, R"("refusal":"notOpen")"},
        WaitedAnswer{"replaced by a newer move", otherOutcome(devices::Outcome::Kind::replaced), 409, R"("by":9)"},
        WaitedAnswer{"timed out", otherOutcome(devices::Outcome::Kind::timedOut), 504, R"("outcome":"timedOut")"},
        WaitedAnswer{"the driver failed in the call", otherOutcome(devices::Outcome::Kind::driverFailed), 502,
                     R"("outcome":"driverFailed")"}));

class ConsoleServerShortWait : public ConsoleServer {
    ServerOptions serverOptions() override {
        ServerOptions options;
        options.outcomeWait = 100ms;
        return options;
    }
};

// Serve's own knowledge of a device: its home preset and its camera's snapshot.
class ConsoleServerExtras : public ConsoleServer {
    ServerOptions serverOptions() override {
        ServerOptions options;
        options.devices["1"] = {3, "http://viewer:secret@cam.local:8081/snap.jpg?size=2"};
        // Nothing of a snapshot reaches the policy as anything but one origin.
        options.devices["2"] = {std::nullopt, "http://evil;script-src *"};
        return options;
    }
};

TEST_F(ConsoleServerExtras, TheDevicesTellTheirHomeAndSnapshotAndThePageMayShowOnlyThatImage) {
    const Response devices = exchange(request(http::verb::get, "/api/devices"));
    EXPECT_NE(devices.body().find(R"("home":3)"), std::string::npos) << devices.body();
    EXPECT_NE(devices.body().find(R"("snapshot":"http://viewer:secret@cam.local:8081/snap.jpg?size=2")"), std::string::npos)
        << devices.body();
    Request page = request(http::verb::get, "/?token=" + server_->token());
    const Response answered = exchange(page);
    const std::string policy(answered["Content-Security-Policy"]);
    EXPECT_NE(policy.find("img-src 'self' data: http://cam.local:8081;"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("secret"), std::string::npos) << policy;
    EXPECT_EQ(policy.find("evil"), std::string::npos) << policy;
    EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
}

TEST_F(ConsoleServer, ADeviceWithoutExtrasHasNoHomeNorSnapshot) {
    const Response devices = exchange(request(http::verb::get, "/api/devices"));
    EXPECT_NE(devices.body().find(R"("home":null)"), std::string::npos) << devices.body();
    EXPECT_NE(devices.body().find(R"("snapshot":null)"), std::string::npos) << devices.body();
}

TEST_F(ConsoleServerShortWait, AWaitWithNoOutcomeEndsWith504NamingTheId) {
    const Response response =
        exchange(request(http::verb::post, "/api/devices/1/command", R"({"kind":"aux","index":7,"wait":true})"));
    EXPECT_EQ(response.result_int(), 504u) << response.body();
    EXPECT_NE(response.body().find(R"("outcome":"pending")"), std::string::npos) << response.body();
    EXPECT_NE(response.body().find(R"("id":1)"), std::string::npos) << response.body();
    backend_.complete(calledOutcome(true));  // late: answered already, nothing more is sent
}

// An event and a waited outcome a device's worker gives after the server
// and its io_context went: dropped, touching nothing of them (the sanitizers
// tell: the event was posted to the gone loop's strand, the wait's timer
// cancelled there, and the connection freed after its loop). The client saw
// its connection closed, unanswered, at the end.
TEST(ConsoleServerEnd, AnEventAndAnOutcomeAfterTheServerAndItsLoopWentAreDropped) {
    RecordingCore backend;
    std::unique_ptr<Client> client;
    {
        asio::io_context io;
        ServerOptions options;
        options.listen = {"127.0.0.1", 0};
        Server server(io, backend, options);
        server.start();
        std::vector<std::thread> threads;
        for (int thread = 0; thread < 4; ++thread) threads.emplace_back([&io] { io.run(); });
        const std::string host = "127.0.0.1:" + std::to_string(server.port());
        Request waited(http::verb::post, "/api/devices/1/command", 11);
        waited.set(http::field::host, host);
        waited.set(http::field::authorization, "Bearer " + server.token());
        waited.set(http::field::content_type, "application/json");
        waited.body() = R"({"kind":"goto","preset":5,"wait":true})";
        waited.prepare_payload();
        client = std::make_unique<Client>(server.port());
        client->send(waited);
        for (int i = 0; i < 2500 && !backend.waiting(); ++i) std::this_thread::sleep_for(2ms);
        server.stop();
        io.stop();
        for (std::thread &thread : threads) thread.join();
    }
    ASSERT_TRUE(backend.waiting());
    std::thread([&backend] { backend.emit(linkEvent("after the end")); }).join();
    backend.complete(calledOutcome(true));  // from a thread of its own, as a worker's
    EXPECT_FALSE(client->receive()) << "answered after the end";
}

TEST_F(ConsoleServer, AReopenTheQueueCannotTakeIsRefused) {
    backend_.answerSubmit(refusedOutcome(devices::Refusal::queueFull));
    const Response response = exchange(request(http::verb::post, "/api/devices/1/reopen", "{}"));
    EXPECT_EQ(response.result_int(), 503u) << response.body();
    EXPECT_EQ(std::string(response["Retry-After"]), "1");
    EXPECT_EQ(response.body().find("queued"), std::string::npos) << response.body();
}

TEST_F(ConsoleServer, ReopensADevice) {
    for (const char *body : {"", "{}"}) {
        const Response response = exchange(request(http::verb::post, "/api/devices/1/reopen", body));
        EXPECT_EQ(response.result_int(), 202u) << response.body();
    }
    EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"device 1", "reopen 1", "device 1", "reopen 1"}));
}

TEST_F(ConsoleServer, AcceptsItsOwnOriginLocalhostAndACharset) {
    Request own = request(http::verb::post, "/api/devices/1/command", R"({"kind":"goto","preset":1})");
    own.set(http::field::origin, "http://" + host());
    own.set(http::field::content_type, "application/json; charset=utf-8");
    EXPECT_EQ(exchange(own).result_int(), 202u);

    Request local = request(http::verb::get, "/api/devices");
    local.set(http::field::host, "localhost:" + std::to_string(port_));
    local.set(http::field::origin, "http://localhost:" + std::to_string(port_));
    EXPECT_EQ(exchange(local).result_int(), 200u);
}

TEST_F(ConsoleServer, KeepsAConnectionAliveForManyRequests) {
    Client client(port_);
    for (int i = 0; i < 3; ++i) {
        client.send(request(http::verb::get, "/api/devices"));
        const auto response = client.receive();
        ASSERT_TRUE(response) << "request " << i;
        EXPECT_EQ(response->result_int(), 200u);
        EXPECT_TRUE(response->keep_alive());
    }
}

// -------------------------------------------------------------- refusals

struct Refused {
    const char *what;
    http::verb method;
    std::string target;  // TOKEN: the server's token
    std::string body;    // BIG: a valid command padded beyond the size limit
    // Header changes; TOKEN, WRONG (a token of the right length but wrong),
    // PORT and HUGE (beyond the header limit) are filled in; "" removes it.
    std::vector<std::pair<std::string, std::string>> headers;
    unsigned status;
    std::vector<std::string> calls = {};  // what may reach the backend
};

void PrintTo(const Refused &c, std::ostream *out) { *out << c.what; }

std::string filled(std::string text, const std::string &token, uint16_t port) {
    std::string wrong = token;
    wrong.back() = wrong.back() == '0' ? '1' : '0';
    const std::pair<std::string, std::string> fills[] = {
        {"TOKEN", token}, {"WRONG", wrong}, {"PORT", std::to_string(port)}, {"HUGE", std::string(10000, 'h')},
        {"BIG", R"({"kind":"event","name":"x","value":")" + std::string(pddll::host::console::kMaxRequestBodyBytes, 'v') + "\"}"}};
    for (const auto &[name, value] : fills) {
        for (size_t at; (at = text.find(name)) != std::string::npos;) text.replace(at, name.size(), value);
    }
    return text;
}

class ConsoleServerRefusal : public ConsoleServer, public ::testing::WithParamInterface<Refused> {};

TEST_P(ConsoleServerRefusal, AnswersWithTheStatusAndReachesNoBackendCall) {
    const Refused &c = GetParam();
    Request refused = request(c.method, filled(c.target, server_->token(), port_), filled(c.body, server_->token(), port_));
    for (const auto &[name, value] : c.headers) {
        if (value.empty()) refused.erase(name);
        else refused.set(name, filled(value, server_->token(), port_));
    }
    const Response response = exchange(refused);
    EXPECT_EQ(response.result_int(), c.status) << response.body();
    EXPECT_EQ(response[http::field::content_type], "application/json");
    EXPECT_NE(response.body().find("\"error\":"), std::string::npos) << response.body();
    EXPECT_EQ(response.body().find(server_->token()), std::string::npos) << "a refusal must not echo the token";
    EXPECT_EQ(backend_.calls(), c.calls);
}

const http::verb GET = http::verb::get, POST = http::verb::post;
const std::string kCommand = "/api/devices/1/command";
const std::string kGoto = R"({"kind":"goto","preset":5})";

INSTANTIATE_TEST_SUITE_P(
    Token, ConsoleServerRefusal,
    ::testing::Values(
        Refused{"no token", GET, "/api/driver", "", {{"Authorization", ""}}, 401},
        Refused{"no token for the page", GET, "/", "", {{"Authorization", ""}}, 401},
        Refused{"no token for a command", POST, kCommand, kGoto, {{"Authorization", ""}}, 401},
        Refused{"wrong token", GET, "/api/devices", "", {{"Authorization", "Bearer WRONG"}}, 401},
        Refused{"wrong token, right one in the query", GET, "/?token=TOKEN", "", {{"Authorization", "Bearer WRONG"}}, 401},
        Refused{"token with a tail", GET, "/api/devices", "", {{"Authorization", "Bearer TOKENx"}}, 401},
        Refused{"token's prefix", GET, "/api/devices", "", {{"Authorization", "Bearer 0123"}}, 401},
        Refused{"other scheme", GET, "/api/devices", "", {{"Authorization", "Basic TOKEN"}}, 401},
        Refused{"wrong token in the query", GET, "/?token=WRONG", "", {{"Authorization", ""}}, 401},
        Refused{"query token for an API route", GET, "/api/driver?token=TOKEN", "", {{"Authorization", ""}}, 401},
        Refused{"query token for a command", POST, kCommand + "?token=TOKEN", kGoto, {{"Authorization", ""}}, 401},
        Refused{"no token for the event stream", GET, "/api/events", "", {{"Authorization", ""}}, 401}));

INSTANTIATE_TEST_SUITE_P(
    HostAndOrigin, ConsoleServerRefusal,
    ::testing::Values(
        Refused{"foreign host", GET, "/api/driver", "", {{"Host", "attacker.example:PORT"}}, 403},
        Refused{"foreign host for the page", GET, "/?token=TOKEN", "", {{"Host", "attacker.example"}}, 403},
        Refused{"another port", GET, "/api/driver", "", {{"Host", "127.0.0.1:1"}}, 403},
        Refused{"no port", GET, "/api/driver", "", {{"Host", "localhost"}}, 403},
        Refused{"no host", GET, "/api/driver", "", {{"Host", ""}}, 403},
        Refused{"foreign origin", POST, kCommand, kGoto, {{"Origin", "http://attacker.example"}}, 403},
        Refused{"foreign origin reading", GET, "/api/devices", "", {{"Origin", "http://attacker.example"}}, 403},
        Refused{"origin of another port", POST, kCommand, kGoto, {{"Origin", "http://127.0.0.1:1"}}, 403},
        Refused{"origin by https", POST, kCommand, kGoto, {{"Origin", "https://127.0.0.1:PORT"}}, 403},
        Refused{"opaque origin", POST, kCommand, kGoto, {{"Origin", "null"}}, 403}));

INSTANTIATE_TEST_SUITE_P(
    MethodsAndTypes, ConsoleServerRefusal,
    ::testing::Values(
        Refused{"form post", POST, kCommand, "kind=goto&preset=5", {{"Content-Type", "application/x-www-form-urlencoded"}}, 415},
        Refused{"multipart post", POST, kCommand, kGoto, {{"Content-Type", "multipart/form-data; boundary=x"}}, 415},
        Refused{"text post", POST, kCommand, kGoto, {{"Content-Type", "text/plain"}}, 415},
        Refused{"no content type", POST, kCommand, kGoto, {{"Content-Type", ""}}, 415},
        Refused{"look-alike type", POST, kCommand, kGoto, {{"Content-Type", "application/jsonp"}}, 415},
        Refused{"form post to reopen", POST, "/api/devices/1/reopen", "", {{"Content-Type", "text/plain"}}, 415},
        Refused{"GET of a command", GET, kCommand, "", {}, 405},
        Refused{"GET of reopen", GET, "/api/devices/1/reopen", "", {}, 405},
        Refused{"PUT of a command", http::verb::put, kCommand, kGoto, {{"Content-Type", "application/json"}}, 405},
        Refused{"POST to a reading route", POST, "/api/driver", "{}", {}, 405},
        Refused{"POST to the page", POST, "/", "{}", {}, 405},
        Refused{"DELETE of the devices", http::verb::delete_, "/api/devices", "", {}, 405}));

INSTANTIATE_TEST_SUITE_P(
    Sizes, ConsoleServerRefusal,
    ::testing::Values(Refused{"oversized body", POST, kCommand, "BIG", {}, 413},
                      Refused{"oversized header", GET, "/api/driver", "", {{"X-Padding", "HUGE"}}, 431},
                      Refused{"oversized target", GET, "/api/driver?HUGE", "", {}, 431}));

INSTANTIATE_TEST_SUITE_P(
    Routes, ConsoleServerRefusal,
    ::testing::Values(
        Refused{"unknown route", GET, "/api/nothing", "", {}, 404},
        Refused{"unknown file", GET, "/secret.txt", "", {}, 404},
        Refused{"path outside", GET, "/../../etc/passwd", "", {}, 404},
        Refused{"unknown action", POST, "/api/devices/1/explode", kGoto, {}, 404},
        Refused{"device route without action", POST, "/api/devices/1", kGoto, {}, 404},
        Refused{"unknown device", POST, "/api/devices/9/command", kGoto, {}, 404, {"device 9"}},
        Refused{"reopen of an unknown device", POST, "/api/devices/9/reopen", "", {}, 404, {"device 9"}},
        Refused{"empty device id", POST, "/api/devices//command", kGoto, {}, 404},
        Refused{"device id of path characters", POST, "/api/devices/..%2F1/command", kGoto, {}, 404}));

INSTANTIATE_TEST_SUITE_P(
    Bodies, ConsoleServerRefusal,
    ::testing::Values(
        Refused{"malformed JSON", POST, kCommand, R"({"kind":"goto","preset":5)", {}, 400},
        Refused{"empty body", POST, kCommand, "", {}, 400},
        Refused{"trailing text", POST, kCommand, kGoto + "x", {}, 400},
        Refused{"not an object", POST, kCommand, R"([{"kind":"goto","preset":5}])", {}, 400},
        Refused{"invalid UTF-8", POST, kCommand, "{\"kind\":\"event\",\"name\":\"\xff\",\"value\":\"1\"}", {}, 400},
        Refused{"no kind", POST, kCommand, R"({"preset":5})", {}, 400},
        Refused{"unknown kind", POST, kCommand, R"({"kind":"explode","preset":5})", {}, 400},
        Refused{"kind in other case", POST, kCommand, R"({"kind":"GOTO","preset":5})", {}, 400},
        Refused{"kind not a string", POST, kCommand, R"({"kind":102,"preset":5})", {}, 400},
        Refused{"missing preset", POST, kCommand, R"({"kind":"goto"})", {}, 400},
        Refused{"preset as text", POST, kCommand, R"({"kind":"store","preset":"5"})", {}, 400},
        Refused{"fractional preset", POST, kCommand, R"({"kind":"goto","preset":5.5})", {}, 400},
        Refused{"preset written as a float", POST, kCommand, R"({"kind":"goto","preset":5.0})", {}, 400},
        Refused{"preset above int32", POST, kCommand, R"({"kind":"goto","preset":2147483648})", {}, 400},
        Refused{"preset below int32", POST, kCommand, R"({"kind":"goto","preset":-2147483649})", {}, 400},
        Refused{"preset beyond 64 bits", POST, kCommand, R"({"kind":"goto","preset":99999999999999999999})", {}, 400},
        Refused{"preset null", POST, kCommand, R"({"kind":"goto","preset":null})", {}, 400},
        Refused{"preset true", POST, kCommand, R"({"kind":"goto","preset":true})", {}, 400},
        Refused{"aux without index", POST, kCommand, R"({"kind":"aux","preset":7})", {}, 400},
        Refused{"move without zoom", POST, kCommand, R"({"kind":"move","pan":1,"tilt":2})", {}, 400},
        Refused{"move beyond int32", POST, kCommand, R"({"kind":"move","pan":1,"tilt":4294967296,"zoom":0})", {}, 400},
        Refused{"unexpected field", POST, kCommand, R"({"kind":"goto","preset":5,"speed":3})", {}, 400},
        Refused{"event value as a number", POST, kCommand, R"({"kind":"event","name":"address","value":9})", {}, 400},
        Refused{"event without a name", POST, kCommand, R"({"kind":"event","value":"9"})", {}, 400},
        Refused{"event with an empty name", POST, kCommand, R"({"kind":"event","name":"","value":"9"})", {}, 400},
        Refused{"event name with a zero byte", POST, kCommand, R"({"kind":"event","name":"address\u0000x","value":"9"})", {}, 400},
        Refused{"control without an id", POST, kCommand, R"({"kind":"control","name":"7","value":"1"})", {}, 400},
        Refused{"control value missing", POST, kCommand, R"({"kind":"control","id":"7"})", {}, 400},
        Refused{"reopen with arguments", POST, "/api/devices/1/reopen", R"({"force":true})", {}, 400},
        Refused{"reopen with malformed JSON", POST, "/api/devices/1/reopen", "{", {}, 400}));

// ------------------------------------------------------------ event stream

TEST_F(ConsoleServer, StreamsTheCoresEventsInOrder) {
    Client stream(port_);
    stream.sendRaw(eventsRequest());
    ASSERT_TRUE(stream.readUntil("\r\n\r\n"));
    EXPECT_EQ(stream.raw().rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << stream.raw();
    EXPECT_NE(stream.raw().find("Content-Type: text/event-stream"), std::string::npos);

    devices::DeviceEvent callEvent;
    callEvent.kind = devices::DeviceEvent::Kind::call;
    callEvent.device = "1";
    callEvent.command = 4;
    callEvent.call = "pddll_execute(handle, 102, 5)";
    devices::DeviceEvent correctionEvent;
    correctionEvent.kind = devices::DeviceEvent::Kind::parameter;
    correctionEvent.device = "1";
    correctionEvent.name = "address";
    correctionEvent.value = "5";
    // As the web layer writes them: the command's id beside the call.
    const std::string call = R"j({"call":"pddll_execute(handle, 102, 5)","command":4,"device":"1","result":0,"type":"call"})j";
    const std::string correction = R"({"device":"1","name":"address","type":"parameter","value":"5"})";
    std::thread other([&] { backend_.emit(callEvent); });  // events come from any thread
    other.join();
    backend_.emit(correctionEvent);
    ASSERT_TRUE(stream.readUntilUntimed(correction)) << stream.raw();
    const size_t first = stream.untimed().find("id: 1\ndata: " + call + "\n\n");
    const size_t second = stream.untimed().find("id: 2\ndata: " + correction + "\n\n");
    EXPECT_NE(first, std::string::npos) << stream.raw();
    EXPECT_NE(second, std::string::npos) << stream.raw();
    EXPECT_LT(first, second);
    // Each event carries the server's time of it: now, in ms since the epoch.
    const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
    const std::regex timed(R"("time":([0-9]+))");
    size_t times = 0;
    for (auto at = std::sregex_iterator(stream.raw().begin(), stream.raw().end(), timed); at != std::sregex_iterator(); ++at) {
        EXPECT_LE(std::llabs(now - std::stoll((*at)[1].str())), 60000) << stream.raw();
        ++times;
    }
    EXPECT_EQ(times, 2u) << stream.raw();
    EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(ConsoleServer, ReplaysWhatAReconnectingPageMissed) {
    Client first(port_);
    first.sendRaw(eventsRequest());
    for (const char *n : {"1", "2", "3"}) backend_.emit(linkEvent(std::string("n") + n));
    ASSERT_TRUE(first.readUntil(R"("message":"n3")"));

    Client reconnected(port_);
    reconnected.sendRaw(eventsRequest("Last-Event-ID: 1\r\n"));
    ASSERT_TRUE(reconnected.readUntil(R"("message":"n3")"));
    EXPECT_NE(reconnected.raw().find(R"("message":"n2")"), std::string::npos);
    EXPECT_EQ(reconnected.raw().find(R"("message":"n1")"), std::string::npos) << "it had seen event 1";

    Client fresh(port_);
    fresh.sendRaw(eventsRequest());
    ASSERT_TRUE(fresh.readUntil(R"("message":"n3")"));
    EXPECT_NE(fresh.raw().find(R"("message":"n1")"), std::string::npos);
}

// Events that came while no stream was open are kept as the core gave them;
// a page that opens later reads the same ids and the same JSON as one that
// was open all along, and a reconnect after one of them gets the rest.
TEST_F(ConsoleServer, APageThatOpensLaterGetsTheKeptEventsAsAnOpenOneDid) {
    std::vector<devices::DeviceEvent> events;
    for (int n = 1; n <= 3; ++n) {
        devices::DeviceEvent callback;
        callback.kind = devices::DeviceEvent::Kind::callback;
        callback.device = std::to_string(n);
        callback.command = n;
        callback.callbackKind = "sendData";
        callback.bytes = std::string("\x81\x01\x06\x01\xff", 5) + std::to_string(n);
        callback.delivered = true;
        events.push_back(callback);
        events.push_back(linkEvent("m" + std::to_string(n)));
    }
    const auto frameOf = [&](size_t i) { return pddll::host::console::eventFrame(i + 1, pddll::host::console::eventJson(events[i])); };
    std::thread worker([&] {  // from a device's thread, nobody reading
        for (size_t i = 0; i < 3; ++i) backend_.emit(events[i]);
    });
    worker.join();
    // The strand has published them once a request behind them is answered.
    EXPECT_EQ(exchange(request(http::verb::get, "/api/devices")).result_int(), 200u);

    Client open(port_);
    open.sendRaw(eventsRequest());
    ASSERT_TRUE(open.readUntilUntimed(frameOf(2)));
    for (size_t i = 3; i < events.size(); ++i) backend_.emit(events[i]);  // with a stream open
    ASSERT_TRUE(open.readUntilUntimed(frameOf(events.size() - 1)));
    size_t previous = 0;
    for (size_t i = 0; i < events.size(); ++i) {
        const size_t at = open.untimed().find(frameOf(i));
        ASSERT_NE(at, std::string::npos) << "event " << i + 1 << " in " << open.raw();
        EXPECT_GT(at, previous);
        previous = at;
    }

    Client later(port_);
    later.sendRaw(eventsRequest("Last-Event-ID: 2\r\n"));
    ASSERT_TRUE(later.readUntilUntimed(frameOf(events.size() - 1)));
    const std::string replayed = later.untimed();
    // A replayed event is the one the open page had, its server time and all.
    std::smatch third;
    ASSERT_TRUE(std::regex_search(open.raw(), third, std::regex("id: 3\ndata: [^\n]*\n")));
    EXPECT_NE(later.raw().find(third.str()), std::string::npos) << "a replayed event keeps its time: " << later.raw();
    const std::string head = replayed.substr(0, replayed.find(frameOf(2)));
    EXPECT_EQ(head.find("id: "), std::string::npos) << "events 1 and 2 were seen: " << replayed;
    std::string expected;
    for (size_t i = 2; i < events.size(); ++i) expected += frameOf(i);
    EXPECT_EQ(replayed.substr(head.size(), expected.size()), expected);
}

// A burst from many threads goes out in writes of many frames at once:
// every event still arrives, once, whole, in the order the hub numbered them.
TEST_F(ConsoleServer, ABurstOfEventsArrivesWholeAndInOrder) {
    Client stream(port_);
    stream.sendRaw(eventsRequest());
    ASSERT_TRUE(stream.readUntil("retry:"));
    constexpr size_t kThreads = 4, kEach = 150;  // within the stream's 1,024 waiting
    std::vector<std::thread> threads;
    for (size_t t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (size_t i = 0; i < kEach; ++i) backend_.emit(linkEvent("t" + std::to_string(t) + "-" + std::to_string(i)));
        });
    }
    for (auto &thread : threads) thread.join();
    backend_.emit(linkEvent("end"));
    ASSERT_TRUE(stream.readUntil(R"("message":"end")"));
    const std::string raw = stream.raw().substr(0, stream.raw().find(R"("message":"end")"));
    std::vector<size_t> nextOf(kThreads, 0);  // each thread's events in the order it sent them
    size_t at = raw.find("id: "), ids = 0;
    while (at != std::string::npos) {
        const size_t message = raw.find(R"("message":"t)", at);
        if (message == std::string::npos) break;  // the last frame's
        ++ids;
        EXPECT_EQ(raw.compare(at, 4 + std::to_string(ids).size() + 1, "id: " + std::to_string(ids) + "\n"), 0)
            << "event " << ids << " is not next";
        const size_t t = raw[message + 12] - '0';
        ASSERT_LT(t, kThreads);
        const size_t dash = raw.find('-', message);
        EXPECT_EQ(std::stoul(raw.substr(dash + 1)), nextOf[t]++) << "thread " << t;
        at = raw.find("id: ", at + 1);
    }
    EXPECT_EQ(ids, kThreads * kEach);
    EXPECT_EQ(raw.find("dropped"), std::string::npos);
}

TEST(EventFrame, KeepsAMultiLineTextOneEvent) {
    EXPECT_EQ(pddll::host::console::eventFrame(7, "{\"a\":1}"), "id: 7\ndata: {\"a\":1}\n\n");
    EXPECT_EQ(pddll::host::console::eventFrame(8, "{\n\"a\":1\r\n}\r"), "id: 8\ndata: {\ndata: \"a\":1\ndata: }\ndata: \n\n");
}

TEST_F(ConsoleServer, StopEndsTheEventStreams) {
    Client stream(port_);
    stream.sendRaw(eventsRequest());
    ASSERT_TRUE(stream.readUntil("retry:"));
    server_->stop();
    EXPECT_TRUE(stream.endsConnection());
}

// ------------------------------------------------------- misbehaving clients

TEST_F(ConsoleServer, AStalledClientDoesNotStallTheOthers) {
    Client stalled(port_);
    stalled.sendRaw("GET /api/driver HTTP/1.1\r\nHost: ");  // and nothing more
    EXPECT_EQ(exchange(request(http::verb::get, "/api/devices")).result_int(), 200u);
}

TEST_F(ConsoleServer, AnswersAMalformedRequestAndCloses) {
    Client client(port_);
    client.sendRaw("GARBAGE\r\n\r\n");
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 400u);
    EXPECT_TRUE(client.endsConnection());
    EXPECT_TRUE(backend_.calls().empty());
}

class ConsoleServerSmall : public ConsoleServer {
protected:
    ServerOptions serverOptions() override {
        ServerOptions options;
        options.maxTrustedConnections = 2;
        options.maxPendingEvents = 8;
        options.writeTimeout = 1s;
        return options;
    }
};

TEST_F(ConsoleServerSmall, DropsAnEventStreamThatStopsReadingAndServesTheOthers) {
    Client stalled(port_);
    stalled.sendRaw(eventsRequest());
    ASSERT_TRUE(stalled.readUntil("retry:"));
    // Far more than the socket buffers hold (loopback's grow to about 10 MB
    // on both sides), even in the 8 events the stream keeps: it falls behind.
    const std::string padding(2 * 1024 * 1024, 'p');
    constexpr size_t kEvents = 40;
    for (size_t i = 0; i < kEvents; ++i) backend_.emit(linkEvent(padding));
    EXPECT_EQ(exchange(request(http::verb::get, "/api/devices")).result_int(), 200u);
    std::this_thread::sleep_for(3s);  // well beyond the write timeout, reading nothing (on a loaded machine too)
    EXPECT_TRUE(stalled.endsConnection());
    EXPECT_LT(stalled.bytesRead(), kEvents * padding.size());
}

TEST_F(ConsoleServerSmall, ANewClientTakesThePlaceOfTheIdlestConnection) {
    std::vector<std::unique_ptr<Client>> open;
    for (int i = 0; i < 2; ++i) {
        open.push_back(std::make_unique<Client>(port_));
        open.back()->send(request(http::verb::get, "/api/devices"));
        ASSERT_TRUE(open.back()->receive());
    }
    // A connection is idle from when its answer is written, which a loaded
    // loop may mark after its client read the answer: the newer connection
    // asks once more, well after, so the first is the idlest by far.
    std::this_thread::sleep_for(200ms);
    open.back()->send(request(http::verb::get, "/api/devices"));
    ASSERT_TRUE(open.back()->receive());
    Client beyond(port_);
    beyond.send(request(http::verb::get, "/api/driver"));
    const auto response = beyond.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 200u);
    EXPECT_TRUE(open.front()->endsConnection()) << "the idlest connection kept its place";
    open.back()->send(request(http::verb::get, "/api/devices"));
    const auto again = open.back()->receive();
    ASSERT_TRUE(again) << "a connection other than the idlest was closed";
    EXPECT_EQ(again->result_int(), 200u);
    EXPECT_EQ(backend_.calls(), (std::vector<std::string>{"devices", "devices", "devices", "driver", "devices"}));
}

class ConsoleServerShortQueue : public ConsoleServer {
protected:
    ServerOptions serverOptions() override {
        ServerOptions options;
        options.maxPendingEvents = 8;
        return options;
    }
};

// A stream whose reader is behind: one device that floods loses its own
// events (told with a count), never another device's, and the stream stays.
TEST_F(ConsoleServerShortQueue, AFloodingDeviceLosesItsOwnEventsNotAnothers) {
    Client stream(port_);
    stream.sendRaw(eventsRequest());
    ASSERT_TRUE(stream.readUntil("retry:"));
    const std::string padding(64 * 1024, '#');
    constexpr size_t kFlood = 200;  // far more than the socket buffers hold
    const auto linkOf = [](const std::string &device, const std::string &text) {
        devices::DeviceEvent event = linkEvent(text);
        event.device = device;
        return event;
    };
    for (size_t i = 0; i < kFlood; ++i) {
        backend_.emit(linkOf("1", padding));
        if (i % 50 == 25) backend_.emit(linkOf("2", "n" + std::to_string(i)));
    }
    backend_.emit(linkOf("2", "last"));
    ASSERT_TRUE(stream.readUntil(R"("message":"last")")) << "the stream was dropped";
    for (size_t i = 25; i < kFlood; i += 50) {
        EXPECT_NE(stream.raw().find(R"("device":"2","message":"n)" + std::to_string(i) + "\""), std::string::npos)
            << "device 2's event " << i;
    }
    EXPECT_NE(stream.raw().find(R"(data: {"count":)"), std::string::npos) << "no count of what device 1 lost";
    EXPECT_NE(stream.raw().find(R"("device":"1","type":"dropped"})"), std::string::npos);
    EXPECT_EQ(stream.raw().find(R"("device":"2","type":"dropped"})"), std::string::npos);
}

// ------------------------------------------------ what a local user cannot lock

class ConsoleServerPools : public ConsoleServer {
protected:
    ServerOptions serverOptions() override {
        ServerOptions options;
        options.maxTrustedConnections = 2;
        options.maxPendingConnections = 4;
        options.maxEventStreams = 2;
        options.headerTimeout = 300ms;
        return options;
    }
};

TEST_F(ConsoleServerPools, AnswersARequestNotWholeInTimeWith408AndCloses) {
    for (const std::string sent : {"", "GET /api/devices HTTP/1.1\r\nHost: "}) {
        Client slow(port_);
        if (!sent.empty()) slow.sendRaw(sent);
        const auto response = slow.receive();
        ASSERT_TRUE(response) << "no answer after '" << sent << "'";
        EXPECT_EQ(response->result_int(), 408u);
        EXPECT_TRUE(slow.endsConnection());
    }
    EXPECT_TRUE(backend_.calls().empty());
}

TEST_F(ConsoleServerPools, ARefusalClosesItsConnection) {
    Request noToken = request(http::verb::get, "/api/devices");
    noToken.erase(http::field::authorization);
    noToken.keep_alive(true);
    Client client(port_);
    client.send(noToken);
    const auto response = client.receive();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->result_int(), 401u);
    EXPECT_FALSE(response->keep_alive());
    EXPECT_TRUE(client.endsConnection());
}

TEST_F(ConsoleServerPools, IdleSocketsWithoutTheTokenKeepNoClientOut) {
    std::vector<std::unique_ptr<Client>> idle;
    for (int i = 0; i < 20; ++i) idle.push_back(std::make_unique<Client>(port_));  // five times the pool
    for (int i = 0; i < 5; ++i) {
        const Response response = exchange(request(http::verb::get, "/api/devices"));
        EXPECT_EQ(response.result_int(), 200u) << "request " << i;
    }
    // The pool kept only the newest: the first idle sockets were closed.
    EXPECT_TRUE(idle.front()->endsConnection());
}

// A thousand idle and a thousand trickling sockets without the token, each
// reopened as the console closes it: a client with the token is answered.
TEST_F(ConsoleServer, ARightfulClientIsAnsweredBesideAThousandIdleAndAThousandTricklingSockets) {
    constexpr size_t kEach = 1000, kRightful = 20;
    if (pddll::testing::raiseDescriptorLimit(2 * kEach + 512) < 2 * kEach + 256) GTEST_SKIP() << "too few descriptors";
    pddll::testing::SocketCrowd crowd(port_, kEach, kEach, "GET /api/devices HTTP/1.1\r\nHost: " + host() + "\r\n");
    std::this_thread::sleep_for(300ms);  // the crowd at work
    std::vector<std::string> late;
    std::chrono::milliseconds slowest{0};
    for (size_t i = 0; i < kRightful; ++i) {
        std::this_thread::sleep_for(50ms);
        const auto started = std::chrono::steady_clock::now();
        Client rightful(port_);
        rightful.send(request(http::verb::get, "/api/devices"));
        const auto response = rightful.receive();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        slowest = std::max(slowest, took);
        if (!response || response->result_int() != 200 || took > 1s) {
            late.push_back("request " + std::to_string(i) + ": " +
                           (response ? std::to_string(response->result_int()) : std::string("no answer")) + " after " +
                           std::to_string(took.count()) + " ms");
        }
    }
    EXPECT_TRUE(late.empty()) << late.front() << " (and " << late.size() - 1 << " more)";
    EXPECT_GT(crowd.reopened(), kEach) << "the console closed few of the crowd's sockets";
    RecordProperty("slowest_rightful_ms", int(slowest.count()));
    RecordProperty("crowd_reopened", int(crowd.reopened()));
}

TEST_F(ConsoleServerPools, TheNewestEventStreamReplacesTheOldest) {
    std::vector<std::unique_ptr<Client>> streams;
    for (int i = 0; i < 3; ++i) {
        streams.push_back(std::make_unique<Client>(port_));
        streams.back()->sendRaw(eventsRequest());
        ASSERT_TRUE(streams.back()->readUntil("retry:")) << "stream " << i;
    }
    EXPECT_TRUE(streams[0]->endsConnection()) << "the oldest stream stayed";
    backend_.emit(linkEvent("n1"));
    for (size_t i = 1; i < streams.size(); ++i) EXPECT_TRUE(streams[i]->readUntil(R"("message":"n1")")) << "stream " << i;
    // Streams take no place of the requests'.
    Client a(port_), b(port_);
    for (Client *client : {&a, &b}) {
        client->send(request(http::verb::get, "/api/devices"));
        const auto response = client->receive();
        ASSERT_TRUE(response);
        EXPECT_EQ(response->result_int(), 200u);
    }
}

}  // namespace
