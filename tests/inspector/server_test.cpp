// The stream server over real loopback sockets: the server's loop runs on a thread of its own
// while the test publishes from its own thread, as the forwarder does.

#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "client/inspector/event_json.h"
#include "client/inspector/hub.h"
#include "client/inspector/server.h"
#include "client/inspector/site.h"
#include "inspector/test_client.h"
#include "testing/wait.h"

namespace client::inspector {
namespace {

using inspector_test::ResponseHead;
using inspector_test::TestClient;

// Wraps a string as an already encoded event. Nothing here checks that it is JSON, so tests can
// publish bare numbers or words and compare the record with the same text.
EncodedEvent Text(const std::string& s) { return std::make_shared<const std::string>(s); }

using testutil::Eventually;

// Runs the loop until everything queued on it so far has run, and the tasks those queued too:
// a marker posted behind a marker runs after both rounds.
void RunQueued(boost::asio::io_context& io) {
  bool reached = false;
  boost::asio::post(io, [&] { boost::asio::post(io, [&] { reached = true; }); });
  // The deadline bounds a loop whose marker never runs. Each run_one_for call waits at most 100
  // ms, so the conditions are looked at again regularly, and a stopped context ends the wait
  // because it would run nothing more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!reached && !io.stopped() && std::chrono::steady_clock::now() < deadline)
    io.run_one_for(std::chrono::milliseconds(100));
}

// Fixture with one server on a port picked by the kernel. loop_ runs io_ from Start until
// TearDown, while the test body acts as publisher and as client on its own thread. Tests therefore
// wait on the subscriber count before relying on what the loop has done.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override { Start(hub_); }

  // Binds before the loop thread starts, so port_ is written while only one thread exists, and a
  // client connecting early waits in the listen backlog instead of being refused.
  void Start(InspectorHub& served) {
    // Each site lives behind a unique_ptr, so the reference handed to ListenInspector stays valid
    // even if the vector grows.
    sites_.push_back(std::make_unique<InspectorSite>(served, routing::Table{}, kToken, RecordingReplayer()));
    // Port 0 lets the kernel choose a free port; the result carries the one actually bound.
    auto bound = ListenInspector(io_, 0, *sites_.back());
    // A failed ASSERT only returns from Start, which leaves loop_ without a thread. TearDown
    // checks joinable() for that case.
    ASSERT_TRUE(bound.Ok()) << bound.error().message();
    port_ = *bound;
    loop_ = std::thread([this] { io_.run(); });
  }

  void TearDown() override {
    // The stop has to come before the join: a pending accept keeps run() from returning by itself,
    // and the join would then wait forever.
    io_.stop();
    if (loop_.joinable()) loop_.join();
  }

  // Opens /api/events and returns once the stream is subscribed, so that every event published
  // from then on is on the stream.
  std::unique_ptr<TestClient> OpenStream(std::size_t subscribersAfter, InspectorHub& served,
                                         int receiveBufferBytes = 0) {
    // subscribersAfter is the total expected once this stream is added, not an increment: a test's
    // second stream passes 2.
    auto client = std::make_unique<TestClient>(port_, receiveBufferBytes);
    client->SendRequest("GET", "/api/events");
    ResponseHead head = client->ReadHead();
    EXPECT_EQ(head.status, 200);
    // The head alone is not taken as proof of the subscription, so the hub is asked too. These
    // checks are EXPECTs because a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_TRUE(Eventually([&] { return served.SubscriberCount() == subscribersAfter; }));
    return client;
  }
  std::unique_ptr<TestClient> OpenStream(std::size_t subscribersAfter = 1) {
    return OpenStream(subscribersAfter, hub_);
  }

  // The replayer stands in for the forwarder: it keeps what it was asked to send.
  Replayer RecordingReplayer() {
    // The fixed outcome lets ReplayOnlyFromTheOwnPageWithItsToken compare the whole JSON answer.
    // The lock is held to the end of the coroutine, which is fine because nothing in it suspends.
    return [this](ReplayRequest request) -> boost::asio::awaitable<ReplayOutcome> {
      std::lock_guard lock(replayedMu_);
      replayed_.push_back(std::move(request));
      co_return ReplayOutcome{201, 7, "http://localhost:3000"};
    };
  }

  // The refusal cases depend on this value: one sends it with the last letter in upper case,
  // another sends only its first four characters.
  static constexpr const char* kToken = "0123456789abcdef";
  // Guards replayed_, which the replayer fills while the loop thread is running and the test reads
  // from its own thread.
  std::mutex replayedMu_;
  std::vector<ReplayRequest> replayed_;
  InspectorHub hub_;
  // Declared between the hub and the loop on purpose: members are destroyed in reverse, so sites
  // outlive io_, which serves them, and go before hub_, which they refer to.
  std::vector<std::unique_ptr<InspectorSite>> sites_;
  boost::asio::io_context io_;  // after the hub: destroyed first, unsubscribing its streams
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread
  // terminates the program.
  std::thread loop_;
  std::uint16_t port_ = 0;
};

// The head has to arrive while the history is still empty; a server that held it back until the
// first event would make ReadHead time out with status 0.
TEST_F(ServerTest, EmptyHistoryGivesHeadersAtOnceAndTheNextEventAsFirstRecord) {
  TestClient client(port_);
  client.SendRequest("GET", "/api/events");
  ResponseHead head = client.ReadHead();
  EXPECT_EQ(head.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(head.Field("content-type"), "text/event-stream");
  EXPECT_EQ(head.Field("cache-control"), "no-cache");
  EXPECT_EQ(head.Field("connection"), "keep-alive");
  EXPECT_EQ(head.Field("access-control-allow-origin"), "*");
  EXPECT_EQ(head.Field("transfer-encoding"), "chunked");
  EXPECT_FALSE(head.Field("content-length"));
  // Publishing only after the subscription is seen makes the event below a live one and not part
  // of the replay.
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberCount() == 1; }));
  EXPECT_TRUE(client.SilentFor(50));

  // In the raw string, \n is a backslash and a letter, not a line break, so the record's only
  // blank line is the one that ends it.
  hub_.PublishEncoded(Text(R"({"n":1,"s":"a\nb"})"));
  EXPECT_EQ(client.ReadRecord(), R"({"n":1,"s":"a\nb"})");
}

TEST_F(ServerTest, ReplaysTheNewest200ThenStreamsLiveEvents) {
  // All 250 events precede the client. With 200 retained, events 1 to 50 are gone and the first
  // record read is 51.
  for (int i = 1; i <= 250; ++i) hub_.PublishEncoded(Text("{\"n\":" + std::to_string(i) + "}"));
  auto client = OpenStream();
  for (int i = 51; i <= 250; ++i) {
    ASSERT_EQ(client->ReadRecord(), "{\"n\":" + std::to_string(i) + "}");
  }
  // Event 251 comes after the subscription, so it checks the step from replay to live stream
  // without a gap or a repeat.
  hub_.PublishEncoded(Text("{\"n\":251}"));
  EXPECT_EQ(client->ReadRecord(), "{\"n\":251}");
}

// Both clients read a whole batch of 50 before the next is published, so neither falls further
// behind than one batch. The numbers run from 0 to 199 and each client must see every one in
// order.
TEST_F(ServerTest, TwoClientsEachReceiveEveryNewEvent) {
  auto first = OpenStream(1);
  auto second = OpenStream(2);
  // Batches smaller than a channel, so a client that keeps up loses nothing.
  for (int batch = 0; batch < 4; ++batch) {
    for (int i = 0; i < 50; ++i) hub_.PublishEncoded(Text(std::to_string(batch * 50 + i)));
    for (int i = 0; i < 50; ++i) {
      ASSERT_EQ(first->ReadRecord(), std::to_string(batch * 50 + i));
      ASSERT_EQ(second->ReadRecord(), std::to_string(batch * 50 + i));
    }
  }
}

// One client reads nothing while another keeps up. The publisher must still finish, the reader
// must get all 400 events, and the stalled client may lose events but not its subscription.
TEST_F(ServerTest, StalledClientLosesEventsAloneAndHoldsUpNobody) {
  // The small receive buffer makes the kernel take little on behalf of this client, so the
  // server's writes to it back up early.
  auto stalled = OpenStream(1, hub_, 4096);
  auto reader = OpenStream(2);
  // More events than the 64 of the channel plus what the kernel buffers of a loopback
  // connection can hold (a send buffer of at most 4 MiB, 256 events, here).
  const int events = 400;
  // At 16 KiB each, 256 events fill 4 MiB. With the 64 of the channel that makes 320, so 400
  // events must overflow the stalled client.
  const std::string padding(16 * 1024, 'x');
  std::atomic<int> readByReader{0};
  // Publishes on a third thread so that this one can read at the same time. The wait keeps the
  // publisher at most 32 events ahead of the reader, half of a 64-event channel, so the reader has
  // no reason to lose any.
  std::thread publisher([&] {
    for (int i = 0; i < events; ++i) {
      // Paced by the client that keeps up, never by the stalled one.
      while (i - readByReader.load() >= 32) std::this_thread::yield();
      hub_.PublishEncoded(Text(std::to_string(i) + padding));
    }
  });
  for (int i = 0; i < events; ++i) {
    auto record = reader->ReadRecord();
    if (!record || *record != std::to_string(i) + padding) {
      ADD_FAILURE() << "record " << i << " missing or wrong";
      // Releases the publisher from its wait: with the count at 400, i minus the count is never 32
      // or more. Without this the join below would hang after a failed read.
      readByReader = events;
      break;
    }
    ++readByReader;
  }
  publisher.join();  // publishing finished although one client read nothing

  // The stalled client gets what its socket and its 64-event channel held, in order, and misses
  // the rest; it stays connected and subscribed.
  int received = 0;
  int last = -1;
  // The 300 ms limit ends the loop once the stalled client's backlog is drained, since the open
  // stream gives no end of its own.
  while (auto record = stalled->ReadRecord(300)) {
    // Cuts the padding off the end to get the number back: "17" followed by 16384 x's gives 17.
    int n = std::stoi(record->substr(0, record->size() - padding.size()));
    // Gaps are allowed because events were dropped, but a repeat or a step backwards is not.
    EXPECT_GT(n, last);
    last = n;
    ++received;
  }
  // The lower bound is the channel's capacity alone; what the sockets held comes on top and varies
  // by machine. The upper bound proves that events really were dropped.
  EXPECT_GE(received, 64) << received;
  EXPECT_LT(received, events) << received;
  EXPECT_EQ(hub_.SubscriberCount(), 2u);
  // Once drained, the same stream has to carry new events again, so losing events did not end it.
  hub_.PublishEncoded(Text("after"));
  EXPECT_EQ(stalled->ReadRecord(), "after");
}

// HTTP/1.0 has no chunked encoding, so the records must come as plain bytes. They are read by
// exact length because ReadRecord expects chunk framing.
TEST_F(ServerTest, Http10StreamCarriesRecordsUnframed) {
  hub_.PublishEncoded(Text("{\"old\":1}"));
  TestClient client(port_);
  client.Send("GET /api/events HTTP/1.0\r\nHost: localhost\r\n\r\n");
  ResponseHead head = client.ReadHead();
  EXPECT_EQ(head.statusLine, "HTTP/1.0 200 OK");
  EXPECT_FALSE(head.Field("transfer-encoding"));
  EXPECT_EQ(head.Field("content-type"), "text/event-stream");
  // The expected text includes the "data: " prefix and the closing blank line, 17 bytes here, so
  // any framing byte around it would make the comparison fail.
  std::string replay = "data: {\"old\":1}\n\n";
  EXPECT_EQ(client.ReadFixedBody(replay.size()), replay);
  // The replayed record may arrive before the hub counts the subscriber, so wait before publishing
  // the event meant to be live.
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberCount() == 1; }));
  hub_.PublishEncoded(Text("{\"new\":2}"));
  std::string live = "data: {\"new\":2}\n\n";
  EXPECT_EQ(client.ReadFixedBody(live.size()), live);
}

TEST_F(ServerTest, ClientThatClosesIsUnsubscribedWithoutAnyEvent) {
  auto first = OpenStream(1);
  auto second = OpenStream(2);
  // Nothing is published in this test, so no failing write can reveal the closed connection; the
  // server has to notice the close itself.
  first->Close();
  EXPECT_TRUE(Eventually([&] { return hub_.SubscriberCount() == 1; }));
  second->Close();
  EXPECT_TRUE(Eventually([&] { return hub_.SubscriberCount() == 0; }));
}

TEST_F(ServerTest, StreamAllowedFromDesktopShellOriginButNotFromWebPage) {
  TestClient shell(port_);
  shell.SendRequest("GET", "/api/events", "Origin: tauri://localhost\r\n");
  ResponseHead head = shell.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Field("access-control-allow-origin"), "*");

  TestClient page(port_);
  page.SendRequest("GET", "/api/events", "Origin: https://evil.example\r\n");
  EXPECT_EQ(page.ReadHead().status, 403);
  // The shell's stream is still open and accounts for the one subscriber; the refused page must
  // not have added a second.
  EXPECT_TRUE(Eventually([&] { return hub_.SubscriberCount() == 1; }));
}

// One row of the table below: the request to send and the answer expected. location is compared
// only for a 301, and an empty body skips the content type check.
struct PlainCase {
  const char* name;
  std::string method;
  std::string target;
  std::string host;   // empty: 127.0.0.1 with the port
  std::string extra;  // further header lines
  int status;
  std::string body;
  std::string location;
};

TEST_F(ServerTest, PlainRoutesAndRefusals) {
  // Redirect rows give the cleaned path in location, with the query kept, and the host and origin
  // rows expect a 403 even on routes that would otherwise answer 200.
  const PlainCase cases[] = {
      {"health", "GET", "/health", "", "", 200, "ok", ""},
      {"health by POST", "POST", "/health", "", "Content-Length: 3\r\n", 200, "ok", ""},
      {"health by DELETE", "DELETE", "/health?x=1", "", "", 200, "ok", ""},
      {"health with slash", "GET", "/health/", "", "", 404, "404 page not found\n", ""},
      {"events with slash", "GET", "/api/events/", "", "", 404, "404 page not found\n", ""},
      {"unknown path", "GET", "/nope", "", "", 404, "404 page not found\n", ""},
      {"page file with slash", "GET", "/inspector.js/", "", "", 404, "404 page not found\n", ""},
      {"case differs", "GET", "/Health", "", "", 404, "404 page not found\n", ""},
      {"doubled slash", "GET", "//api/events", "", "", 301, "", "/api/events"},
      {"doubled slash before events", "GET", "/api//events", "", "", 301, "", "/api/events"},
      {"dot segment keeps query", "GET", "/api/./events?since=3", "", "", 301, "", "/api/events?since=3"},
      {"dot-dot never above root", "GET", "/../../health", "", "", 301, "", "/health"},
      {"trailing slash kept", "GET", "/x//y/", "", "", 301, "", "/x/y/"},
      {"escaped path decoded", "GET", "/%68ealth", "", "", 200, "ok", ""},
      {"bad escape", "GET", "/health%zz", "", "", 400, "400 bad request\n", ""},
      {"host localhost", "GET", "/health", "localhost:9", "", 200, "ok", ""},
      {"host sub.localhost", "GET", "/health", "app.LOCALHOST", "", 200, "ok", ""},
      {"host ipv6 loopback", "GET", "/health", "[::1]:80", "", 200, "ok", ""},
      {"host elsewhere", "GET", "/health", "evil.example", "", 403, "403 forbidden\n", ""},
      {"host rebinding", "GET", "/api/events", "evil.example:8080", "", 403, "403 forbidden\n", ""},
      {"host loopback lookalike", "GET", "/health", "localhost.evil.example", "", 403, "403 forbidden\n", ""},
      {"origin web page", "GET", "/health", "", "Origin: http://evil.example\r\n", 403, "403 forbidden\n", ""},
      {"origin sandboxed frame", "GET", "/health", "", "Origin: null\r\n", 403, "403 forbidden\n", ""},
      {"origin loopback page", "GET", "/health", "", "Origin: http://localhost:5173\r\n", 200, "ok", ""},
      {"origin app shell", "GET", "/health", "", "Origin: app://desktop\r\n", 200, "ok", ""},
      {"origin file", "GET", "/health", "", "Origin: file://\r\n", 200, "ok", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new connection for each case keeps leftover bytes or a closed connection in one case from
    // affecting the next.
    TestClient client(port_);
    std::string host = c.host.empty() ? "127.0.0.1:" + std::to_string(port_) : c.host;
    // The three bytes match the Content-Length: 3 in the POST row's extra header line.
    std::string bodyOut = c.method == "POST" ? "abc" : "";
    // Built by hand because SendRequest always writes its own Host line, and these cases need to
    // vary it.
    client.Send(c.method + " " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\n" + c.extra + "\r\n" + bodyOut);
    ResponseHead head = client.ReadHead();
    EXPECT_EQ(head.status, c.status);
    auto length = head.Field("content-length");
    // Redirects with an empty body need a length as well. It is an ASSERT because the next line
    // dereferences it.
    ASSERT_TRUE(length);
    EXPECT_EQ(client.ReadFixedBody(std::stoul(*length)), c.body);
    if (!c.body.empty()) {
      EXPECT_EQ(head.Field("content-type"), "text/plain; charset=utf-8");
    }
    if (c.status == 404 || c.status == 403) {
      EXPECT_EQ(head.Field("x-content-type-options"), "nosniff");
    }
    if (c.status == 200) {
      EXPECT_EQ(length, "2");
    }
    if (c.status == 301) {
      EXPECT_EQ(head.Field("location"), c.location);
    }
  }
  // One of the refused rows asked for /api/events, so this also shows that a refusal leaves no
  // subscription behind.
  EXPECT_EQ(hub_.SubscriberCount(), 0u);
}

// All four requests are sent before any answer is read, so the server must keep the later ones and
// answer in the order they came.
TEST_F(ServerTest, PersistentConnectionServesRequestsInTurn) {
  TestClient client(port_);
  client.SendRequest("GET", "/health");
  client.SendRequest("GET", "/nope");
  client.SendRequest("HEAD", "/health");
  client.SendRequest("GET", "/health");
  EXPECT_EQ(client.ReadHead().status, 200);
  EXPECT_EQ(client.ReadFixedBody(2), "ok");
  ResponseHead missing = client.ReadHead();
  EXPECT_EQ(missing.status, 404);
  // 19 is the length of the text with its final newline. A wrong count would leave bytes in front
  // of the next head.
  EXPECT_EQ(client.ReadFixedBody(19), "404 page not found\n");
  ResponseHead head = client.ReadHead();
  EXPECT_EQ(head.status, 200);
  // Stray body bytes would show up in the next head: "okHTTP/1.1 200 OK" has "1 200 OK" at offset
  // 9, so its status would be read as 1.
  EXPECT_EQ(head.Field("content-length"), "2");  // no body follows a HEAD answer
  EXPECT_EQ(client.ReadHead().status, 200);
  EXPECT_EQ(client.ReadFixedBody(2), "ok");
}

// A request that cannot be parsed must still get a proper response head; a connection closed
// without one would leave the status at 0.
TEST_F(ServerTest, GarbageIsAnsweredWithBadRequest) {
  TestClient client(port_);
  client.Send("NOT HTTP AT ALL\r\n\r\n");
  EXPECT_EQ(client.ReadHead().status, 400);
}

// The hub fed through publish, as the forwarder's exchange observer feeds it.
TEST_F(ServerTest, PublishedExchangeReachesTheStreamAsItsJsonText) {
  auto client = OpenStream();

  common::InspectorEvent event;
  event.requestId = "0x1f";
  event.method = "POST";
  event.path = "/api/users?id=3&x=<1>";
  event.headers = common::MakeHeaders({{"Accept", std::vector<std::string>{"*/*"}}});
  event.reqBody = common::MakeBody("hi");
  event.statusCode = 201;
  event.resBody = common::MakeBody("");
  event.remoteIp = "10.0.0.7";
  event.timestamp = common::Time{1700000000, 500000000, 3600};
  // The expected text comes from the same encoder, so this test checks that the hub and the stream
  // pass the text on unchanged, not what the encoding looks like.
  auto expected = EncodeEvent(event);
  ASSERT_TRUE(expected.Ok());
  hub_.Publish(event);
  EXPECT_EQ(client->ReadRecord(), **expected);
}

// A reader that takes its time over a long replay misses nothing published meanwhile: those
// events follow the replay, each exactly once.
TEST_F(ServerTest, EventsPublishedDuringALongReplayFollowIt) {
  // With 64 KiB in each of 200 records, the replay is too large for the socket buffers to swallow
  // while the client is not reading.
  const std::string padding(64 * 1024, 'r');
  for (int i = 0; i < 200; ++i) hub_.PublishEncoded(Text("old" + std::to_string(i) + padding));
  // A small receive window: 12.8 MB of replay cannot leave the server before the client reads.
  TestClient client(port_, 4096);
  client.SendRequest("GET", "/api/events");
  // Waits for the subscription without reading a byte, so the three new events are published while
  // the replay is still held up.
  ASSERT_TRUE(Eventually([&] { return hub_.SubscriberCount() == 1; }));
  for (int i = 0; i < 3; ++i) hub_.PublishEncoded(Text("new" + std::to_string(i)));

  EXPECT_EQ(client.ReadHead().status, 200);
  for (int i = 0; i < 200; ++i) {
    auto record = client.ReadRecord();
    ASSERT_TRUE(record) << "replay record " << i;
    ASSERT_EQ(*record, "old" + std::to_string(i) + padding) << i;
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.ReadRecord(), "new" + std::to_string(i));
  // Silence after the last new event rules out a second delivery of any of them.
  EXPECT_TRUE(client.SilentFor(100));
}

TEST_F(ServerTest, PageCarriesTheTokenAndRunsOnlyItsOwnFiles) {
  // Set while the server is already running; the /api/info answer below has to show this address.
  sites_.front()->SetSiteUrl("https://app.test:8443");
  TestClient client(port_);
  client.SendRequest("GET", "/");
  ResponseHead page = client.ReadHead();
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Field("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Field("cache-control"), "no-store");
  EXPECT_EQ(page.Field("x-frame-options"), "DENY");
  auto policy = page.Field("content-security-policy");
  ASSERT_TRUE(policy);
  EXPECT_NE(policy->find("script-src 'self';"), std::string::npos) << *policy;
  EXPECT_NE(policy->find("frame-ancestors 'none'"), std::string::npos) << *policy;
  EXPECT_EQ(page.Field("access-control-allow-origin"), std::nullopt);  // other origins cannot read the token
  std::string html = client.ReadFixedBody(std::stoul(page.Field("content-length").value_or("0")));
  // The token must be in the page as an attribute value, and the placeholder it replaces must be
  // gone.
  EXPECT_NE(html.find(std::string("content=\"") + kToken + "\""), std::string::npos);
  EXPECT_EQ(html.find("{{REPLAY_TOKEN}}"), std::string::npos);

  const struct {
    const char* path;
    const char* type;
  } files[] = {{"/inspector.js", "text/javascript; charset=utf-8"}, {"/inspector.css", "text/css; charset=utf-8"},
               {"/api/info", "application/json"}};
  // Reuses the page's connection, so each body has to be read in full before the next request's
  // head can be parsed.
  for (const auto& file : files) {
    SCOPED_TRACE(file.path);
    client.SendRequest("GET", file.path);
    ResponseHead head = client.ReadHead();
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Field("content-type"), file.type);
    std::string body = client.ReadFixedBody(std::stoul(head.Field("content-length").value_or("0")));
    EXPECT_FALSE(body.empty());
    if (std::string_view(file.path) == "/api/info") {
      EXPECT_EQ(body, R"({"routes":[],"public_url":"https://app.test:8443"})");
    }
  }
}

TEST_F(ServerTest, ReplayOnlyFromTheOwnPageWithItsToken) {
  // The page's own origin depends on the port bound at run time, so the accepted and the nearly
  // matching origins are built from port_.
  const std::string own = "http://127.0.0.1:" + std::to_string(port_);
  const std::string ownByName = "http://localhost:" + std::to_string(port_);
  const std::string otherPort = "http://127.0.0.1:" + std::to_string(port_ + 1);
  const std::string token = std::string("X-Replay-Token: ") + kToken + "\r\n";
  // The body field is sent as aGk= and has to reach the replayer as "hi", which the end of the
  // test checks.
  const std::string body = R"({"method":"POST","path":"/x?y=1","headers":{"X-A":["1","2"]},"body":"aGk="})";
  const struct {
    std::string name;
    std::string method;
    std::string extra;
    std::string body;
    int status;
  } cases[] = {
      {"own origin with token", "POST", "Origin: " + own + "\r\n" + token, body, 200},
      {"own origin by name with token", "POST", "Origin: " + ownByName + "\r\n" + token, body, 200},
      {"own origin without token", "POST", "Origin: " + own + "\r\n", body, 403},
      {"own origin with a wrong token", "POST", "Origin: " + own + "\r\nX-Replay-Token: 0123456789abcdeF\r\n", body, 403},
      {"own origin with a token prefix", "POST", "Origin: " + own + "\r\nX-Replay-Token: 0123\r\n", body, 403},
      {"own origin with two tokens", "POST", "Origin: " + own + "\r\n" + token + token, body, 403},
      {"loopback dev server", "POST", "Origin: http://localhost:5173\r\n" + token, body, 403},
      {"own host on another port", "POST", "Origin: " + otherPort + "\r\n" + token, body, 403},
      {"own address over https", "POST", "Origin: https://127.0.0.1:" + std::to_string(port_) + "\r\n" + token, body, 403},
      {"foreign origin", "POST", "Origin: http://evil.example\r\n" + token, body, 403},
      {"opaque origin", "POST", "Origin: null\r\n" + token, body, 403},
      {"no origin", "POST", token, body, 403},
      {"two origins", "POST", "Origin: " + own + "\r\nOrigin: " + own + "\r\n" + token, body, 403},
      {"GET with token", "GET", "Origin: " + own + "\r\n" + token, "", 405},
      {"not JSON", "POST", "Origin: " + own + "\r\n" + token, "{", 400},
      {"control character in a header", "POST", "Origin: " + own + "\r\n" + token,
       R"({"method":"GET","path":"/","headers":{"X-A":["1\r\nX-B: 2"]},"body":null})", 400},
      {"method that is not a token", "POST", "Origin: " + own + "\r\n" + token,
       R"({"method":"GET /x HTTP/1.1","path":"/","headers":null,"body":null})", 400},
      {"path without a slash", "POST", "Origin: " + own + "\r\n" + token,
       R"({"method":"GET","path":"http://elsewhere/","headers":null,"body":null})", 400},
  };
  // Counts the cases answered with 200, two in this table, to compare with the number of requests
  // the replayer received.
  int allowed = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestClient client(port_);
    client.Send(c.method + " /api/replay HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" + c.extra +
                "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body);
    ResponseHead head = client.ReadHead();
    EXPECT_EQ(head.status, c.status);
    std::string answer = client.ReadFixedBody(std::stoul(head.Field("content-length").value_or("0")));
    if (c.status == 200) {
      ++allowed;
      EXPECT_EQ(answer, R"({"status_code":201,"duration_ms":7,"target":"http://localhost:3000"})");
    }
  }
  // The loop thread is still running at this point, so the list is read under the lock.
  std::lock_guard lock(replayedMu_);
  // The status alone would not show that a refused request was held back; equal counts prove that
  // none of them reached the replayer.
  ASSERT_EQ(replayed_.size(), static_cast<std::size_t>(allowed));
  // The first recorded request belongs to the first row, so its fields can be checked against
  // body.
  const ReplayRequest& first = replayed_.front();
  EXPECT_EQ(first.method, "POST");
  EXPECT_EQ(first.path, "/x?y=1");
  // Both are pointers that may be null, so they are asserted before being dereferenced.
  ASSERT_TRUE(first.headers && first.body);
  EXPECT_EQ(first.headers->at("X-A"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(*first.body, "hi");
}

TEST_F(ServerTest, HarExportHoldsTheRetainedExchanges) {
  sites_.front()->SetSiteUrl("https://app.test:8443");
  common::InspectorEvent event;
  event.requestId = "0x1";
  event.method = "GET";
  event.path = "/api/items?page=2";
  event.statusCode = 200;
  event.resBody = common::MakeBody("[1,2]");
  event.timestamp = common::Time{1700000000, 5, 0};
  // The same event is published on both sides of the text that is not an event, so the two entries
  // counted below show that skipping it did not end the export early.
  hub_.Publish(event);
  hub_.PublishEncoded(Text("not an event"));  // skipped, never a broken archive
  hub_.Publish(event);

  TestClient client(port_);
  client.SendRequest("GET", "/api/har");
  ResponseHead head = client.ReadHead();
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.Field("content-type"), "application/json");
  EXPECT_EQ(head.Field("content-disposition"), "attachment; filename=\"pontivex.har\"");
  // Takes the bytes after the head just as they came, so the checks on the start and end hold only
  // if the body is sent without chunk framing.
  std::string har = client.ReadUntilClose();
  EXPECT_TRUE(har.starts_with(R"({"log":{"version":"1.2","creator":{"name":"pontivex",)")) << har.substr(0, 80);
  EXPECT_TRUE(har.ends_with("]}}")) << har.substr(har.size() > 80 ? har.size() - 80 : 0);
  std::size_t urls = 0;
  // Each search starts one character after the previous match, so every occurrence is counted
  // once.
  for (std::size_t at = har.find("\"url\":\"https://app.test:8443/api/items?page=2\""); at != std::string::npos;
       at = har.find("\"url\":\"https://app.test:8443/api/items?page=2\"", at + 1))
    ++urls;
  EXPECT_EQ(urls, 2u);
}

// startInspectorServer on the real loop: the address line, and a listen failure that leaves
// the loop (and so the program) running.
class StartTest : public ::testing::Test {
 protected:
  // `whileServing` runs while the loop and everything it opened still exist.
  std::string RunBriefly(std::int64_t port, const std::function<void()>& whileServing = {}) {
    // Starts the server on a context of its own and runs it only until the queued work is done, on
    // the calling thread.
    boost::asio::io_context io;
    bool loopWentOn = false;
    // Capture has to begin before the start, or the address line could be missed.
    testing::internal::CaptureStdout();
    InspectorHub hub;
    InspectorSite site(hub, routing::Table{}, "", {});
    StartInspectorServer(io, port, site);
    // These markers are queued ahead of the ones RunQueued posts, so they have run by the time it
    // returns, unless the start stopped the loop.
    boost::asio::post(io, [&] { boost::asio::post(io, [&] { loopWentOn = true; }); });
    RunQueued(io);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(loopWentOn);
    // The loop is not being run any more, but the kernel completes connections to a listening
    // socket by itself, so a probe can still tell whether a port was opened.
    if (whileServing) whileServing();
    return out;
  }
};

// Only the TCP connect matters here; nothing is sent, so this works without a running loop.
bool AcceptsConnections(std::uint16_t port) {
  TestClient probe(port);
  return probe.Connected();
}

TEST_F(StartTest, BusyPortPrintsOnlyTheAddressLine) {
  // This socket keeps listening during the whole run, which makes the port busy. The zero port in
  // addr lets the kernel choose, and getsockname reads the choice back.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);

  // The address line is expected even though listening fails. Only stdout is captured, so the
  // check says nothing about output on stderr.
  EXPECT_EQ(RunBriefly(port), "[*] Inspector API: http://127.0.0.1:" + std::to_string(port) + "\n");
  ::close(holder);
}

TEST_F(StartTest, FreePortIsServed) {
  // A port the kernel just handed out and released; nothing else on this machine takes
  // ports from the ephemeral range by number.
  int probe = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(probe);
  std::uint16_t port = ntohs(addr.sin_port);

  InspectorHub hub;
  InspectorSite site(hub, routing::Table{}, "", {});
  boost::asio::io_context io;
  testing::internal::CaptureStdout();
  StartInspectorServer(io, port, site);
  // Runs the start's queued work on this thread first, so the captured output is complete before
  // another thread takes over the loop.
  RunQueued(io);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[*] Inspector API: http://127.0.0.1:" + std::to_string(port) + "\n");
  // run_for limits the thread to two seconds should the test stall; the stop below normally ends
  // it sooner.
  std::thread loop([&] { io.run_for(std::chrono::seconds(2)); });
  TestClient client(port);
  client.SendRequest("GET", "/health");
  EXPECT_EQ(client.ReadHead().status, 200);
  EXPECT_EQ(client.ReadFixedBody(2), "ok");
  io.stop();
  loop.join();
}

TEST_F(StartTest, PortAboveTheRangeIsAFailureNotAnotherPort) {
  // 105536 cut down to 16 bits is 40000, so a narrowing conversion would quietly open that port
  // instead of failing.
  const std::int64_t port = 65536 + 40000;
  // Another program may already be listening on 40000. In that case the probe proves nothing and
  // is skipped.
  bool takenBefore = AcceptsConnections(40000);
  std::string out = RunBriefly(port, [&] {
    if (!takenBefore) {
      EXPECT_FALSE(AcceptsConnections(40000));
    }
  });
  // The printed line must show the port as asked for, not a value reduced to 16 bits.
  EXPECT_EQ(out, "[*] Inspector API: http://127.0.0.1:105536\n");
}

}  // namespace
}  // namespace client::inspector
