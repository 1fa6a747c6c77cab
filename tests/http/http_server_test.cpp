// The HTTP part through real sockets on 127.0.0.1, against a handler that
// records what reaches it: the asynchronous answer (from another thread,
// later, once), takeover, the limits and transfer codings it refuses by
// itself with the handler's text, the pools and whom they evict (idle,
// trickling, trusted), the addresses and connection numbers it gives, 100-continue, a Respond kept beyond the
// server and its loops, and a rightful client beside a thousand idle and a
// thousand trickling sockets.
#include "http/addresses.h"
#include "http/connection_pools.h"
#include "http/server.h"

#include "support/socket_crowd.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <dirent.h>
#include <fcntl.h>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace web = pddll::host::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the handler does, by path:
//   /hold     keeps the Respond for the test to answer        /later  answers from another thread, 200 ms on
//   /twice    answers twice (the second must be ignored)      /take   takes the socket over and writes to it
//   /where    answers the endpoints it was given              /connection  the connection's number
//   else      "ok PATH"
// A request with "X-Trust: yes" claims a trusted place first.
class RecordingHandler : public web::Handler {
public:
    void handle(const web::Request &request, const web::RequestInfo &info, web::Respond respond) override {
        const std::string target(request.target());
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(target);
            seenChanged_.notify_all();
        }
        if (request["X-Trust"] == "yes" && !respond.trust()) return;
        if (target == "/hold") {
            std::lock_guard lock(mutex_);
            held_.push_back(respond);
            heldChanged_.notify_all();
            return;
        }
        if (target == "/later") {
            std::thread([respond] {
                std::this_thread::sleep_for(200ms);
                respond(text(bhttp::status::ok, "later"));
            }).detach();
            return;
        }
        if (target == "/twice") {
            respond(text(bhttp::status::ok, "first"));
            respond(text(bhttp::status::ok, "second"));
            return;
        }
        if (target == "/take") {
            respond.takeOver([this](beast::tcp_stream stream) {
                asio::write(stream.socket(), asio::buffer(std::string("taken over\n")));
                std::lock_guard lock(mutex_);
                taken_.push_back(std::make_shared<beast::tcp_stream>(std::move(stream)));
            });
            return;
        }
        if (target == "/where") {
            return respond(text(bhttp::status::ok, info.local.address().to_string() + " " + info.remote.address().to_string() +
                                                       (info.trusted ? " trusted" : "")));
        }
        if (target == "/connection") return respond(text(bhttp::status::ok, std::to_string(info.connection)));
        respond(text(bhttp::status::ok, "ok " + target));
    }

    web::Response refusal(bhttp::status status, std::string_view why) override {
        return text(status, "refused: " + std::string(why));
    }

    static web::Response text(bhttp::status status, std::string body) {
        web::Response response(status, 11);
        response.set(bhttp::field::content_type, "text/plain");
        response.body() = std::move(body);
        return response;
    }

    std::vector<std::string> seen() {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    // Whether `target` reached the handler within 5 s.
    bool sees(const std::string &target) {
        std::unique_lock lock(mutex_);
        return seenChanged_.wait_for(lock, 5s, [&] { return std::find(seen_.begin(), seen_.end(), target) != seen_.end(); });
    }
    // Answers every held request (from the test's thread).
    void releaseHeld() {
        std::vector<web::Respond> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(held_);
        }
        for (const auto &respond : held) respond(text(bhttp::status::ok, "released"));
    }
    // Closes the sockets taken over: the taker's, which go before their loops.
    void closeTaken() {
        std::lock_guard lock(mutex_);
        taken_.clear();
    }
    size_t heldCount() {
        std::lock_guard lock(mutex_);
        return held_.size();
    }
    // Whether `count` requests are held within 5 s.
    bool holds(size_t count) {
        std::unique_lock lock(mutex_);
        return heldChanged_.wait_for(lock, 5s, [&] { return held_.size() >= count; });
    }
    // The held Responds, which the handler keeps no more.
    std::vector<web::Respond> takeHeld() {
        std::lock_guard lock(mutex_);
        return std::exchange(held_, {});
    }

private:
    std::mutex mutex_;
    std::condition_variable seenChanged_, heldChanged_;
    std::vector<std::string> seen_;
    std::vector<web::Respond> held_;
    std::vector<std::shared_ptr<beast::tcp_stream>> taken_;
};

// One client connection; every read waits 5 s at most (plain recv() with
// SO_RCVTIMEO: Asio's blocking reads would wait on past it).
class Peer {
public:
    explicit Peer(uint16_t port, const std::string &address = "127.0.0.1") : socket_(io_) {
        socket_.open(tcp::v4());
        connect(port, address);
    }
    // Its socket opened now, connected with connect().
    struct Later {};
    explicit Peer(Later) : socket_(io_) { socket_.open(tcp::v4()); }
    void connect(uint16_t port, const std::string &address = "127.0.0.1") {
        socket_.connect({asio::ip::make_address(address), port});
        const timeval limit{5, 0};
        setsockopt(socket_.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    void send(const std::string &bytes) { ::send(socket_.native_handle(), bytes.data(), bytes.size(), MSG_NOSIGNAL); }
    // Nothing when the connection ended (or nothing came in 5 s).
    std::optional<web::Response> receive() {
        bhttp::response_parser<bhttp::string_body> parser;
        for (int reads = 0; reads < 1000 && !parser.is_done(); ++reads) {
            if (unparsed_.empty()) {
                const std::string more = readSome();
                if (more.empty()) return std::nullopt;
                unparsed_ = more;
            }
            boost::system::error_code error;
            const size_t used = parser.put(asio::buffer(unparsed_), error);
            if (error && error != bhttp::error::need_more) return std::nullopt;
            unparsed_.erase(0, used);
            if (error == bhttp::error::need_more && used == 0) {
                const std::string more = readSome();
                if (more.empty()) return std::nullopt;
                unparsed_ += more;
            }
        }
        if (!parser.is_done()) return std::nullopt;
        return parser.release();
    }
    // What arrives next; empty when the connection ended or 5 s passed.
    std::string readSome() {
        char chunk[4096];
        const ssize_t got = ::recv(socket_.native_handle(), chunk, sizeof chunk, 0);
        lastEnded_ = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        return got > 0 ? std::string(chunk, size_t(got)) : std::string();
    }
    // Whether the server ends the connection within 5 s (what it still sends is skipped).
    bool endedByServer() {
        for (int reads = 0; reads < 1000; ++reads) {
            if (readSome().empty()) return lastEnded_;
        }
        return false;
    }
    // Whether it is still open: nothing to read, no end, within 100 ms.
    bool stillOpen() {
        pollfd watched{socket_.native_handle(), POLLIN, 0};
        return ::poll(&watched, 1, 100) == 0;
    }
    tcp::socket &socket() { return socket_; }

private:
    asio::io_context io_;
    tcp::socket socket_;
    std::string unparsed_;
    bool lastEnded_ = false;
};

std::string get(const std::string &target, const std::string &extra = "") {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}
std::string trustedGet(const std::string &target) { return get(target, "X-Trust: yes\r\n"); }

// How the server runs its connections: all on its strand and one thread; in
// parallel on strands of their own and four threads running its loop; or in
// parallel dealt to three loops of their own, a thread each (as serve runs
// the console), beside the server's loop on a thread.
enum class Serving { oneStrand, inParallel, onConnectionLoops };

class HttpServerBase : public ::testing::Test {
protected:
    virtual Serving serving() const { return Serving::oneStrand; }
    void startServer(web::ServerOptions options) {
        if (options.address.empty()) options.address = "127.0.0.1";
        options.connectionsInParallel = serving() != Serving::oneStrand;
        if (serving() == Serving::onConnectionLoops) {
            for (int loop = 0; loop < 3; ++loop) {
                connectionLoops_.push_back(std::make_unique<asio::io_context>(1));
                connectionWork_.push_back(asio::make_work_guard(*connectionLoops_.back()));
                options.connectionLoops.push_back(connectionLoops_.back().get());
            }
        }
        server_ = std::make_unique<web::Server>(asio::make_strand(*io_), handler_, options);
        server_->start();
        for (int thread = 0; thread < (serving() == Serving::inParallel ? 4 : 1); ++thread) {
            serverRunners_.emplace_back([&context = *io_] { context.run(); });
        }
        for (auto &loop : connectionLoops_) loopRunners_.emplace_back([&context = *loop] { context.run(); });
    }
    void TearDown() override { endServing(); }
    // The server stopped, its loops ended, then it and every io_context gone, as serve ends.
    void endServing() {
        if (!io_) return;
        if (server_) server_->stop();
        handler_->releaseHeld();
        // The server's loop first: a connection accepted as it stopped may
        // still start on its loop, which then must still run.
        for (std::thread &runner : serverRunners_) runner.join();  // run() returns once every connection is gone
        connectionWork_.clear();
        for (std::thread &runner : loopRunners_) runner.join();
        server_.reset();
        handler_->closeTaken();
        connectionLoops_.clear();
        io_.reset();
    }
    web::Server::Counts counts() {
        std::promise<web::Server::Counts> counted;
        asio::post(server_->executor(), [&] { counted.set_value(server_->counts()); });
        return counted.get_future().get();
    }
    // Returns once every thread running the server's loops finished what it
    // was running (each takes a handler that waits for the others): an answer
    // a client has read is then followed, on the server, by the wait for
    // that connection's next request. False when that took over 5 s.
    bool settle() {
        std::vector<std::pair<asio::io_context *, size_t>> loops{{io_.get(), serverRunners_.size()}};
        for (auto &loop : connectionLoops_) loops.emplace_back(loop.get(), 1);
        for (const auto &[loop, count] : loops) {
            const size_t threads = count;  // (a lambda takes no structured binding)
            auto arrived = std::make_shared<std::atomic<size_t>>(0);
            auto all = std::make_shared<std::promise<void>>();
            const std::shared_future<void> allArrived = all->get_future().share();
            for (size_t thread = 0; thread < threads; ++thread) {
                asio::post(*loop, [=] {
                    if (++*arrived == threads) return all->set_value();
                    allArrived.wait_for(5s);
                });
            }
            if (allArrived.wait_for(5s) != std::future_status::ready) return false;
        }
        return true;
    }
    // Polls until the server's pools are so, or 5 s pass.
    bool countsBecome(size_t pending, size_t trusted) {
        for (int i = 0; i < 250; ++i) {
            const auto now = counts();
            if (now.pending == pending && now.trusted == trusted) return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
    uint16_t port() const { return server_->port(); }

    std::unique_ptr<asio::io_context> io_ = std::make_unique<asio::io_context>();
    // After the server's loop: the connections' loops outlive what serves on
    // them, and go before the loop to which what waits in them refers.
    std::vector<std::unique_ptr<asio::io_context>> connectionLoops_;
    std::vector<asio::executor_work_guard<asio::io_context::executor_type>> connectionWork_;
    std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
    std::unique_ptr<web::Server> server_;
    std::vector<std::thread> serverRunners_, loopRunners_;
};

class HttpServer : public HttpServerBase, public ::testing::WithParamInterface<Serving> {
protected:
    Serving serving() const override { return GetParam(); }
};

INSTANTIATE_TEST_SUITE_P(Strands, HttpServer,
                         ::testing::Values(Serving::oneStrand, Serving::inParallel, Serving::onConnectionLoops),
                         [](const ::testing::TestParamInfo<Serving> &named) {
                             switch (named.param) {
                             case Serving::oneStrand: return std::string("OneStrand");
                             case Serving::inParallel: return std::string("ConnectionsInParallel");
                             case Serving::onConnectionLoops: return std::string("OnConnectionLoops");
                             }
                             return std::string();
                         });

// ------------------------------------------------------------ answering

TEST_P(HttpServer, AnAnswerFromAnotherThreadLaterArrivesAndTheNextRequestWaitsForIt) {
    startServer({});
    Peer peer(port());
    peer.send(get("/later") + get("/after"));  // both at once: the second waits for the first's answer
    const auto started = Clock::now();
    ASSERT_TRUE(handler_->sees("/later"));
    std::this_thread::sleep_for(100ms);  // time for a wrongful read of the second
    EXPECT_EQ(handler_->seen(), (std::vector<std::string>{"/later"})) << "the second request was read before the first was answered";
    const auto first = peer.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), "later");
    EXPECT_GE(Clock::now() - started, 150ms);
    const auto second = peer.receive();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->body(), "ok /after");
}

TEST_P(HttpServer, AnOutstandingAnswerIsNotCutOffByTheDeadline) {
    web::ServerOptions options;
    options.headerTimeout = 200ms;
    startServer(options);
    Peer peer(port());
    peer.send(get("/hold"));
    ASSERT_TRUE(handler_->holds(1));
    std::this_thread::sleep_for(600ms);  // three deadlines
    ASSERT_EQ(handler_->heldCount(), 1u);
    handler_->releaseHeld();
    const auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 200u);
    EXPECT_EQ(answer->body(), "released");
}

TEST_P(HttpServer, OnlyTheFirstAnswerCounts) {
    startServer({});
    Peer peer(port());
    peer.send(get("/twice") + get("/next"));
    const auto first = peer.receive();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->body(), "first");
    const auto next = peer.receive();
    ASSERT_TRUE(next);
    EXPECT_EQ(next->body(), "ok /next") << "the second answer was written as the next request's";
}

TEST_P(HttpServer, AHandlerTakesTheSocketOverAndItLeavesThePools) {
    startServer({});
    Peer peer(port());
    peer.send(trustedGet("/take"));
    EXPECT_EQ(peer.readSome(), "taken over\n");
    EXPECT_TRUE(countsBecome(0, 0));
    server_->stop();
    EXPECT_TRUE(peer.stillOpen()) << "the server closed a socket it had handed over";
}

TEST_P(HttpServer, TellsTheHandlerAnIPv4PeerInItsIPv4Form) {
    web::ServerOptions options;
    options.address = "::ffff:127.0.0.1";  // a dual-stack socket, reachable on 127.0.0.1 only
    startServer(options);
    Peer peer(port());
    peer.send(get("/where"));
    const auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "127.0.0.1 127.0.0.1");
}

TEST(HttpAddresses, AreGivenAsAURLNamesThem) {
    struct Case {
        const char *address, *plain, *url;
    };
    for (const Case &c : {Case{"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"}, Case{"127.0.0.1", "127.0.0.1", "127.0.0.1"},
                          Case{"::1", "::1", "[::1]"}, Case{"::", "::", "[::]"}, Case{"fe80::1", "fe80::1", "[fe80::1]"}}) {
        const auto address = asio::ip::make_address(c.address);
        EXPECT_EQ(web::plainAddress(address).to_string(), c.plain) << c.address;
        EXPECT_EQ(web::urlHost(address), c.url) << c.address;
    }
}

// ------------------------------------------------------- what it refuses itself

struct Refused {
    const char *name;
    std::string request;
    unsigned status;
};

class HttpServerRefusal : public HttpServerBase, public ::testing::WithParamInterface<Refused> {};

TEST_P(HttpServerRefusal, WithTheHandlersTextReachingNoHandlerAndClosing) {
    web::ServerOptions options;
    options.maxHeaderBytes = 1024;
    options.maxBodyBytes = 256;
    startServer(options);
    Peer peer(port());
    peer.send(GetParam().request);
    const auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), GetParam().status);
    EXPECT_EQ(answer->body().rfind("refused: ", 0), 0u) << answer->body();
    EXPECT_FALSE(answer->keep_alive());
    EXPECT_TRUE(peer.endedByServer());
    EXPECT_TRUE(handler_->seen().empty()) << "reached the handler: " << handler_->seen().front();
}

const std::string kSmuggled = "GET /smuggled HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpServerRefusal,
    ::testing::Values(
        Refused{"BodyOverTheBound", "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 257\r\n\r\n" + std::string(257, 'b'), 413},
        Refused{"HeaderOverTheBound", "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(2000, 'h') + "\r\n\r\n", 431},
        Refused{"Malformed", "GARBAGE\r\n\r\n", 400},
        // A body in a coding not understood would otherwise be read as the next request.
        Refused{"XChunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + kSmuggled, 400},
        Refused{"ChunkedNotLast", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + kSmuggled, 400},
        Refused{"CodingBeforeChunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 501},
        Refused{"ChunkedTwice", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400},
        Refused{"EmptyCoding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: \r\n\r\n" + kSmuggled, 400},
        Refused{"ChunkedBodyOverTheBound",
                "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n200\r\n" + std::string(512, 'c') + "\r\n0\r\n\r\n", 413}),
    [](const auto &param) { return std::string(param.param.name); });

TEST_P(HttpServer, AChunkedBodyIsRead) {
    startServer({});
    Peer peer(port());
    peer.send("POST /chunked HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + get("/next"));
    for (const char *expected : {"ok /chunked", "ok /next"}) {
        const auto answer = peer.receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), expected);
    }
}

// A client that waits for leave to send its body is given it before any of
// the body came; one that sent its body with the header is answered without.
TEST_P(HttpServer, AnExpectationOfContinueIsAnsweredBeforeTheBodyIsRead) {
    startServer({});
    Peer waiting(port());
    waiting.send("POST /expecting HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(waiting.readSome(), "HTTP/1.1 100 Continue\r\n\r\n");
    EXPECT_TRUE(handler_->seen().empty());
    waiting.send("hello");
    const auto answer = waiting.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "ok /expecting");

    Peer sending(port());
    sending.send("POST /all-at-once HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
    const auto direct = sending.receive();
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->result(), bhttp::status::ok);
    EXPECT_EQ(direct->body(), "ok /all-at-once");
}

TEST_P(HttpServer, EachConnectionHasANumberOfItsOwnForAllItsRequests) {
    startServer({});
    Peer first(port()), second(port());
    first.send(get("/connection") + get("/connection"));
    second.send(get("/connection"));
    const auto one = first.receive(), again = first.receive(), other = second.receive();
    ASSERT_TRUE(one && again && other);
    EXPECT_NE(one->body(), "0");
    EXPECT_EQ(one->body(), again->body());
    EXPECT_NE(one->body(), other->body());
}

TEST_P(HttpServer, APendingRequestNotWholeInTimeIsAnswered408EvenWhenItTrickles) {
    web::ServerOptions options;
    options.headerTimeout = 500ms;
    startServer(options);
    Peer peer(port());
    peer.send("GET / HTTP/1.1\r\n");
    const auto started = Clock::now();
    // A header line every 100 ms: each in time, the whole never.
    for (int line = 0; line < 8; ++line) {
        std::this_thread::sleep_for(100ms);
        peer.send("X-Slow: 1\r\n");
    }
    const auto answer = peer.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->result_int(), 408u);
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(handler_->seen().empty());
}

// ---------------------------------------------------------------- pools

TEST_P(HttpServer, ANewcomerReplacesTheOldestSilentPendingConnectionNotATrickler) {
    web::ServerOptions options;
    options.maxPendingConnections = 3;
    startServer(options);
    Peer trickler(port());
    trickler.send("GET / HTTP/1.1\r\nHost: h\r\n");
    Peer first(port()), second(port());
    ASSERT_TRUE(countsBecome(3, 0));
    std::this_thread::sleep_for(web::kFirstBytesGrace + 50ms);  // silent beyond the time a client takes to send
    Peer rightful(port());
    rightful.send(get("/now"));
    const auto answer = rightful.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "ok /now");
    EXPECT_TRUE(first.endedByServer()) << "the oldest silent connection kept its place";
    EXPECT_TRUE(trickler.stillOpen()) << "a trickler lost its place while a silent one was there";
    EXPECT_TRUE(second.stillOpen());
}

TEST_P(HttpServer, WhenEveryPendingConnectionSendsTheOldestGoes) {
    web::ServerOptions options;
    options.maxPendingConnections = 2;
    startServer(options);
    Peer older(port()), newer(port());
    older.send("GET / HTTP/1.1\r\nHost: h\r\n");
    newer.send("GET / HTTP/1.1\r\nHost: h\r\n");
    ASSERT_TRUE(countsBecome(2, 0));
    Peer rightful(port());
    rightful.send(get("/now"));
    const auto answer = rightful.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "ok /now");
    EXPECT_TRUE(older.endedByServer());
    EXPECT_TRUE(newer.stillOpen());
}

TEST_P(HttpServer, AConnectionJustOpenedGoesAfterTheTricklers) {
    web::ServerOptions options;
    options.maxPendingConnections = 2;
    startServer(options);
    Peer trickler(port());
    trickler.send("GET / HTTP/1.1\r\nHost: h\r\n");
    std::this_thread::sleep_for(web::kFirstBytesGrace + 50ms);
    Peer justOpened(port());  // its request still to come
    ASSERT_TRUE(countsBecome(2, 0));
    Peer newcomer(port());
    EXPECT_TRUE(trickler.endedByServer());
    justOpened.send(get("/late"));
    const auto answer = justOpened.receive();
    ASSERT_TRUE(answer) << "a connection was cut off before it had the time to send";
    EXPECT_EQ(answer->body(), "ok /late");
}

TEST_P(HttpServer, ATrustedConnectionKeepsItsPlaceBesideAFloodOfPendingOnes) {
    web::ServerOptions options;
    options.maxPendingConnections = 4;
    startServer(options);
    Peer trusted(port());
    trusted.send(trustedGet("/first"));
    ASSERT_TRUE(trusted.receive());
    std::vector<std::unique_ptr<Peer>> flood;
    for (int i = 0; i < 40; ++i) flood.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(countsBecome(4, 1));
    trusted.send(get("/again"));
    const auto answer = trusted.receive();
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->body(), "ok /again");
}

TEST_P(HttpServer, AFullTrustedPoolLetsItsIdlestGoAndAnswers503OnlyWhenNoneIsIdle) {
    web::ServerOptions options;
    options.maxTrustedConnections = 2;
    startServer(options);
    Peer a(port()), b(port());
    // Each waits for its next request once answered, a before b: b's answer
    // read is not enough, a thread of the server may not have gone so far.
    a.send(trustedGet("/a"));
    ASSERT_TRUE(a.receive());
    ASSERT_TRUE(settle());
    b.send(trustedGet("/b"));
    ASSERT_TRUE(b.receive());
    ASSERT_TRUE(settle());
    Peer c(port());
    c.send(trustedGet("/c"));
    const auto third = c.receive();
    ASSERT_TRUE(third);
    EXPECT_EQ(third->body(), "ok /c");
    EXPECT_TRUE(a.endedByServer()) << "the idlest trusted connection stayed";
    EXPECT_TRUE(b.stillOpen());

    // Both places busy with an outstanding answer: none is idle.
    b.send(trustedGet("/hold"));
    c.send(trustedGet("/hold"));
    ASSERT_TRUE(handler_->holds(2));
    Peer d(port());
    d.send(trustedGet("/d"));
    const auto refused = d.receive();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result_int(), 503u);
    EXPECT_EQ(refused->body(), "refused: too many connections: try again shortly");
    EXPECT_FALSE(refused->keep_alive());
    handler_->releaseHeld();
    for (Peer *held : {&b, &c}) {
        const auto answer = held->receive();
        ASSERT_TRUE(answer);
        EXPECT_EQ(answer->body(), "released");
    }
}

TEST_P(HttpServer, StopClosesEveryConnectionAndDropsOutstandingAnswers) {
    startServer({});
    Peer idle(port()), held(port());
    held.send(get("/hold"));
    ASSERT_TRUE(handler_->holds(1));
    server_->stop();
    EXPECT_TRUE(idle.endedByServer());
    EXPECT_TRUE(held.endedByServer());
    handler_->releaseHeld();  // answers nothing now, and harms nothing
}

// Responds another thread keeps beyond the server and every io_context it
// ran on: one called, one asked to take the socket over, one only dropped,
// each after the end. None is written or taken, and none touches what went
// (the sanitizers tell: a Respond that kept its connection alive destroyed it
// there, its timer and strand after their services).
TEST_P(HttpServer, RespondsKeptByAnotherThreadBeyondTheServerAndItsLoopsAreDropped) {
    startServer({});
    std::vector<std::unique_ptr<Peer>> peers;
    for (int i = 0; i < 3; ++i) {
        peers.push_back(std::make_unique<Peer>(port()));
        peers.back()->send(get("/hold"));
    }
    ASSERT_TRUE(handler_->holds(3));
    std::promise<std::vector<web::Respond>> handed;
    std::promise<void> ended;
    std::atomic<bool> taken{false};
    std::thread keeper([kept = handed.get_future(), end = ended.get_future(), &taken]() mutable {
        std::vector<web::Respond> responds = kept.get();
        end.wait();
        responds[0](RecordingHandler::text(bhttp::status::ok, "too late"));
        responds[1].takeOver([&taken](beast::tcp_stream) { taken = true; });
        responds.clear();  // the last of each, the third never used
    });
    handed.set_value(handler_->takeHeld());
    endServing();
    ended.set_value();
    keeper.join();
    EXPECT_FALSE(taken) << "a socket was handed over after the end";
    for (auto &peer : peers) EXPECT_FALSE(peer->receive()) << "an answer was written after the end";
}

class HttpServerOnConnectionLoops : public HttpServerBase {
protected:
    Serving serving() const override { return Serving::onConnectionLoops; }
};

// As serve ends: the connections' loops stopped rather than run dry, the
// close of a connection whose answer is outstanding still queued behind
// other work. The connection goes with its loop's io_context (the leak check
// tells), and its Respond, called after, is dropped.
TEST_F(HttpServerOnConnectionLoops, AConnectionWhoseCloseNeverRanGoesWithItsLoop) {
    startServer({});
    Peer peer(port());
    peer.send(get("/hold"));
    ASSERT_TRUE(handler_->holds(1));
    std::vector<web::Respond> held = handler_->takeHeld();
    std::promise<void> release;
    const std::shared_future<void> released = release.get_future().share();
    for (auto &loop : connectionLoops_) asio::post(*loop, [released] { released.wait(); });
    server_->stop();
    for (std::thread &runner : serverRunners_) runner.join();  // the closes are queued on the loops now
    serverRunners_.clear();
    for (auto &loop : connectionLoops_) loop->stop();
    release.set_value();
    for (std::thread &runner : loopRunners_) runner.join();
    loopRunners_.clear();
    connectionWork_.clear();
    server_.reset();
    connectionLoops_.clear();
    io_.reset();
    held.front()(RecordingHandler::text(bhttp::status::ok, "too late"));
    held.clear();
    EXPECT_FALSE(peer.receive()) << "the connection outlived its loop, or was answered after the end";
}

// The flag on every socket of the server's: its listening one and an accepted one.
TEST_P(HttpServer, NoChildProcessInheritsItsSockets) {
    startServer({});
    Peer peer(port());
    peer.send(get("/x"));
    ASSERT_TRUE(peer.receive());
    size_t checked = 0;
    DIR *fds = opendir("/proc/self/fd");
    ASSERT_NE(fds, nullptr);
    while (dirent *entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (fd <= 2 || fd == dirfd(fds) || fd == peer.socket().native_handle()) continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        if (getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0 || address.ss_family != AF_INET) continue;
        if (ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port) != port()) continue;
        EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " is inherited";
        ++checked;
    }
    closedir(fds);
    EXPECT_EQ(checked, 2u) << "the listening socket and the accepted one";
}

// Descriptors this process holds now.
size_t openDescriptors() {
    size_t count = 0;
    DIR *fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 0;
    while (const dirent *entry = readdir(fds)) {
        if (entry->d_name[0] != '.' && std::atoi(entry->d_name) != dirfd(fds)) ++count;
    }
    closedir(fds);
    return count;
}

// The process out of descriptors, a backlog of connections the server
// cannot accept: it gives pending connections' up and accepts again.
TEST_P(HttpServer, AcceptsAgainWhenOutOfDescriptors) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime opens descriptors of its own (UBSan's check of
    // an object's type makes a pipe): with none left it reports objects as
    // unreadable that are sound.
    GTEST_SKIP() << "not under the sanitizers, which need descriptors of their own";
#endif
    startServer({});
    std::vector<std::unique_ptr<Peer>> idle;
    for (int i = 0; i < 5; ++i) idle.push_back(std::make_unique<Peer>(port()));
    ASSERT_TRUE(countsBecome(5, 0));
    std::vector<std::unique_ptr<Peer>> waiting;  // their descriptors taken before there are none
    for (int i = 0; i < 10; ++i) waiting.push_back(std::make_unique<Peer>(Peer::Later{}));
    Peer rightful{Peer::Later{}};
    rlimit saved{};
    getrlimit(RLIMIT_NOFILE, &saved);
    rlimit none = saved;
    none.rlim_cur = openDescriptors();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
    for (auto &peer : waiting) peer->connect(port());
    rightful.connect(port());
    rightful.send(get("/rightful"));
    const std::optional<web::Response> answer = rightful.receive();
    setrlimit(RLIMIT_NOFILE, &saved);
    ASSERT_TRUE(answer) << "the server did not accept again";
    EXPECT_EQ(answer->body(), "ok /rightful");
    EXPECT_TRUE(idle.front()->endedByServer()) << "no pending connection gave its descriptor up";
}

// ---------------------------------------------------------- availability

TEST_P(HttpServer, ARightfulClientIsAnsweredBesideAThousandIdleAndAThousandTricklingSockets) {
    constexpr size_t kEach = 1000, kRightful = 20;
    if (pddll::testing::raiseDescriptorLimit(2 * kEach + 512) < 2 * kEach + 256) GTEST_SKIP() << "too few descriptors";
    startServer({});
    pddll::testing::SocketCrowd crowd(port(), kEach, kEach);
    std::this_thread::sleep_for(300ms);  // the crowd at work
    std::vector<std::string> late;
    std::chrono::milliseconds slowest{0};
    // A place the crowd's deadlines freed would come after the header timeout;
    // one made by letting a silent socket go comes at once. Half the timeout
    // tells the two apart on a loaded machine too (answers took up to 1.3 s
    // beside twelve busy cores); how fast they are is the benchmarks' to say.
    const auto within = web::ServerOptions{}.headerTimeout / 2;
    for (size_t i = 0; i < kRightful; ++i) {
        std::this_thread::sleep_for(50ms);
        const auto started = Clock::now();
        Peer rightful(port());
        rightful.send(trustedGet("/rightful"));
        const auto answer = rightful.receive();
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
        slowest = std::max(slowest, took);
        if (!answer || answer->result_int() != 200 || took > within) {
            late.push_back("request " + std::to_string(i) + ": " + (answer ? std::to_string(answer->result_int()) : "no answer") +
                           " after " + std::to_string(took.count()) + " ms");
        }
    }
    EXPECT_TRUE(late.empty()) << late.front() << " (and " << late.size() - 1 << " more; the crowd reopened "
                              << crowd.reopened() << ")";
    RecordProperty("slowest_rightful_ms", int(slowest.count()));
    RecordProperty("crowd_reopened", int(crowd.reopened()));
    EXPECT_GT(crowd.reopened(), kEach) << "the server closed few of the crowd's sockets";
}

}  // namespace
