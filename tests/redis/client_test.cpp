// The client against a real redis-server on loopback (and, for time-outs, a listener that never
// answers): replies of every kind, binary values, pipelined commands, AUTH and SELECT, a server
// that goes away and comes back, deadlines, and commands still waiting when the client goes.

// g++ 12 reports a mismatched operator delete for every Asio coroutine frame.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "redis/client.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <gtest/gtest.h>

#include "redis/errors.h"
#include "redis/redis_server.h"
#include "redis/test_loop.h"
#include "support/completion_tokens.h"
#include "support/process.h"

namespace redis {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using redistest::Eventually;
using redistest::RedisServer;
using redistest::RunTest;
using std::chrono::milliseconds;
using Args = std::vector<std::string>;

// Drives Client from coroutines that RunTest runs on the fixture's io_context. MakeClient parses a
// URL and starts a client, and Connected also waits until the connection is ready. Tests that need
// full control of the replies use SilentServer, which records what the client sends and lets the
// test write raw protocol bytes. Commands that must wait while the test goes on are spawned as
// separate coroutines; they report through locals captured by reference, so the test body waits
// for them with Eventually before it ends.
class RedisClientTest : public ::testing::Test {
 protected:
  // Writing to a socket whose peer has gone raises SIGPIPE, which by default ends the process. The
  // tests that stop a server need to see an error instead.
  void SetUp() override { support::IgnoreSigpipe(); }

  // A URL that does not parse is recorded as a failure, and the client is still built from an
  // empty Endpoint, so callers get a usable pointer. The streamed message is evaluated only when
  // the expectation fails, so error() is not asked of a good result.
  std::shared_ptr<Client> MakeClient(const std::string& url, ClientOptions options = {}) {
    auto endpoint = ParseUrl(url);
    EXPECT_TRUE(endpoint) << endpoint.error().message();
    auto client = std::make_shared<Client>(io_.get_executor(), endpoint ? *endpoint : Endpoint{}, options);
    // Start does not wait for the connection; a test that needs one awaits WaitConnected.
    client->Start();
    return client;
  }

  // A connected client, or a failed test.
  asio::awaitable<std::shared_ptr<Client>> Connected(const std::string& url, ClientOptions options = {}) {
    // The url parameter is a reference held across a suspension. A temporary such as server.Url()
    // lives until the co_await expression ends, so this has to be awaited right where it is
    // called.
    auto client = MakeClient(url, options);
    const auto failure = co_await client->WaitConnected(milliseconds(10000));
    // The gtest ASSERT macros contain a plain return, which a coroutine does not allow. Coroutines
    // here use EXPECT, or REDISTEST_CO_ASSERT where going on makes no sense.
    EXPECT_FALSE(failure) << failure.message();
    co_return client;
  }

  // Being a fixture member, it outlives the clients, servers and sockets that the test bodies
  // create on it.
  asio::io_context io_;
};

// The reply, or a failed test and an empty reply.
Reply Must(const support::Result<Reply>& reply) {
  // Returning an empty Reply after a failure lets the caller's next checks fail normally instead
  // of reading a value that is not there.
  EXPECT_TRUE(reply) << reply.error().message();
  return reply ? *reply : Reply{};
}

TEST_F(RedisClientTest, RoundTripsEveryReplyKindAndBinaryValues) {
  RedisServer server;
  ASSERT_TRUE(server.Running()) << server.Failure();
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto client = co_await Connected(server.Url());
    // Eleven bytes with a NUL, line endings, a byte outside ASCII and "$-1\r\n", which is a nil
    // reply in the protocol. The value survives only if lengths are counted and nothing is
    // searched for inside it.
    const std::string binary("a\0b\r\n$-1\r\n\xff", 11);
    Args set{"SET", std::string("k\0ey", 4), binary};
    const Reply ok = Must(co_await client->Command(std::move(set)));
    EXPECT_EQ(ok.kind, ReplyKind::kStatus);
    EXPECT_EQ(ok.text, "OK");

    Args get{"GET", std::string("k\0ey", 4)};
    const Reply value = Must(co_await client->Command(std::move(get)));
    EXPECT_EQ(value.kind, ReplyKind::kString);
    EXPECT_EQ(value.text, binary);

    Args missing{"GET", "k"};  // not the key with the NUL in it
    EXPECT_TRUE(Must(co_await client->Command(std::move(missing))).IsNil());

    // A missing key counts as 0, so the result is 0 - 5 = -5. The MGET below reads the same key
    // back as the string "-5".
    Args incr{"INCRBY", "n", "-5"};
    const Reply number = Must(co_await client->Command(std::move(incr)));
    EXPECT_EQ(number.kind, ReplyKind::kInteger);
    EXPECT_EQ(number.integer, -5);

    // The empty element shows that an empty string is kept apart from nil. RPUSH answers with the
    // new length of the list, 3.
    Args push{"RPUSH", "list", "x", "", binary};
    EXPECT_EQ(Must(co_await client->Command(std::move(push))).integer, 3);
    Args range{"LRANGE", "list", "0", "-1"};
    const Reply list = Must(co_await client->Command(std::move(range)));
    REDISTEST_CO_ASSERT(list.kind == ReplyKind::kArray);
    // The size is checked before the elements are indexed, and a mismatch leaves the coroutine.
    REDISTEST_CO_ASSERT(list.elements.size() == 3u);
    EXPECT_EQ(list.elements[0].text, "x");
    EXPECT_EQ(list.elements[1].text, "");
    EXPECT_EQ(list.elements[2].text, binary);

    // A missing key inside an array has to come back as a nil element in its own place, without
    // shortening the array.
    Args mget{"MGET", "list-none", "n"};
    const Reply mixed = Must(co_await client->Command(std::move(mget)));
    REDISTEST_CO_ASSERT(mixed.elements.size() == 2u);
    EXPECT_TRUE(mixed.elements[0].IsNil());
    EXPECT_EQ(mixed.elements[1].text, "-5");

    // An error reply is an answer, not a failed command.
    Args bogus{"NOSUCHCOMMAND", "x"};
    const Reply error = Must(co_await client->Command(std::move(bogus)));
    EXPECT_TRUE(error.IsError());
    EXPECT_NE(error.text.find("unknown command"), std::string::npos) << error.text;
    Args wrongType{"INCR", "list"};
    EXPECT_EQ(Must(co_await client->Command(std::move(wrongType))).text.rfind("WRONGTYPE", 0), 0u);

    // Larger than any single read or write, so hiredis waits for readiness in both directions.
    std::string large(8 << 20, '\0');
    // 7 is odd, so the pattern runs through all 256 byte values before it repeats. A chunk that is
    // lost or shifted therefore shows, unless the shift is a multiple of 256.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7);
    Args setLarge{"SET", "large", large};
    EXPECT_EQ(Must(co_await client->Command(std::move(setLarge))).text, "OK");
    Args getLarge{"GET", "large"};
    // A plain comparison inside EXPECT_TRUE keeps a failure from printing both values of 8 MiB.
    EXPECT_TRUE(Must(co_await client->Command(std::move(getLarge))).text == large);
    client->Close();
  });
}

TEST_F(RedisClientTest, PipelinedCommandsEachGetTheirOwnReply) {
  RedisServer server;
  ASSERT_TRUE(server.Running()) << server.Failure();
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto client = co_await Connected(server.Url());
    constexpr int kCommands = 500;
    int answered = 0;
    int mismatched = 0;
    for (int i = 0; i < kCommands; ++i) {
      // The spawned coroutines share one connection and have their commands waiting at the same
      // time. The index is captured by value because the loop variable moves on before they
      // finish.
      asio::co_spawn(
          io_,
          [&, i]() -> asio::awaitable<void> {
            Args echo{"ECHO", "reply-" + std::to_string(i)};
            const auto reply = co_await client->Command(std::move(echo));
            // The number in the text ties a reply to its command, so replies handed out in the
            // wrong order are counted here.
            if (!reply || reply->text != "reply-" + std::to_string(i)) ++mismatched;
            ++answered;
          },
          asio::detached);
    }
    // The detached coroutines write to counters in this frame, so the body must not end before
    // they have all reported.
    EXPECT_TRUE(co_await Eventually([&] { return answered == kCommands; }));
    EXPECT_EQ(mismatched, 0);
    client->Close();
  });
}

TEST_F(RedisClientTest, AuthenticatesAndSelectsTheDatabase) {
  // The password holds a space, a colon, an at sign and a slash, which have meanings of their own
  // in a URL. They have to arrive at the server decoded from %20, %3A, %40 and %2F.
  RedisServer server(redistest::RedisServerOptions{"pass word:@/"});
  ASSERT_TRUE(server.Running()) << server.Failure();
  const std::string base = "127.0.0.1:" + std::to_string(server.Port());
  RunTest(io_, [&]() -> asio::awaitable<void> {
    // The password in the URL escaped; the default user; a host name to resolve.
    auto admin = co_await Connected("redis://:pass%20word%3A%40%2F@localhost:" + std::to_string(server.Port()));
    // Creates an enabled user with a password, access to all keys and permission for all commands.
    Args acl{"ACL", "SETUSER", "relay", "on", ">relay-secret", "~*", "+@all"};
    EXPECT_EQ(Must(co_await admin->Command(std::move(acl))).text, "OK");

    // A named user (AUTH user password) on database 3.
    auto relay = co_await Connected("redis://relay:relay-secret@" + base + "/3");
    Args whoami{"ACL", "WHOAMI"};
    // Shows that the connection was authenticated as the named user and not as the default one.
    EXPECT_EQ(Must(co_await relay->Command(std::move(whoami))).text, "relay");
    Args set{"SET", "only-in-3", "x"};
    EXPECT_EQ(Must(co_await relay->Command(std::move(set))).text, "OK");
    Args get0{"GET", "only-in-3"};
    // The admin URL names no database, so this connection is on database 0 and must not see the
    // key.
    EXPECT_TRUE(Must(co_await admin->Command(std::move(get0))).IsNil());
    Args select{"SELECT", "3"};
    EXPECT_EQ(Must(co_await admin->Command(std::move(select))).text, "OK");
    Args get3{"GET", "only-in-3"};
    EXPECT_EQ(Must(co_await admin->Command(std::move(get3))).text, "x");
    admin->Close();
    relay->Close();
  });
}

TEST_F(RedisClientTest, HandshakeFailuresAreClearAndKeepThePasswordOut) {
  RedisServer server(redistest::RedisServerOptions{"right"});
  ASSERT_TRUE(server.Running()) << server.Failure();
  const std::string base = "127.0.0.1:" + std::to_string(server.Port());
  // The first two rows fail at AUTH and the third at SELECT, so no usable connection comes about.
  // The last row connects, and the refusal arrives as a reply to the command.
  const struct {
    std::string url;
    std::string expected;  // in the error of WaitConnected and of a command
  } cases[] = {
      {"redis://:wrong-secret@" + base, "AUTH: WRONGPASS"},
      {"redis://nobody:wrong-secret@" + base, "AUTH: WRONGPASS"},
      {"redis://:right@" + base + "/99", "SELECT 99: ERR DB index is out of range"},
      {"redis://" + base, "NOAUTH"},  // no AUTH: the first command says so
  };
  RunTest(io_, [&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.url);
      auto client = MakeClient(c.url);
      // The failing rows are expected to use up their wait, so it is kept at 500 ms. The NOAUTH
      // row should connect and gets 10 seconds for a slow machine.
      const auto waited = co_await client->WaitConnected(milliseconds(c.expected == "NOAUTH" ? 10000 : 500));
      Args ping{"PING"};
      const auto started = std::chrono::steady_clock::now();
      const auto reply = co_await client->Command(std::move(ping));
      if (c.expected == "NOAUTH") {
        // Connecting needs no AUTH; the server refuses the command itself.
        EXPECT_FALSE(waited) << waited.message();
        // An error sent by the server is still a reply, so Must accepts it and the text is checked
        // instead.
        EXPECT_EQ(Must(reply).text.rfind("NOAUTH", 0), 0u);
      } else {
        REDISTEST_CO_ASSERT(waited);
        EXPECT_TRUE(waited.Is(NotConnected())) << waited.message();
        EXPECT_NE(waited.message().find(c.expected), std::string::npos) << waited.message();
        // The wrong password contains the word "secret", so finding it would mean that the
        // password had leaked into the message.
        EXPECT_EQ(waited.message().find("secret"), std::string::npos) << waited.message();
        REDISTEST_CO_ASSERT(!(reply));
        EXPECT_TRUE(reply.error().Is(NotConnected())) << reply.error().message();
        EXPECT_NE(reply.error().message().find(c.expected), std::string::npos) << reply.error().message();
        EXPECT_EQ(reply.error().message().find("secret"), std::string::npos) << reply.error().message();
        // Without a connection the command has to fail at once with the known reason, not wait for
        // a reconnect or for its own time-out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(100));
      }
      client->Close();
    }
  });
}

TEST_F(RedisClientTest, FailsFastWhileTheServerIsDownAndReconnectsWhenItReturns) {
  RedisServer server;
  ASSERT_TRUE(server.Running()) << server.Failure();
  RunTest(io_, [&]() -> asio::awaitable<void> {
    auto client = MakeClient(server.Url());
    int hooks = 0;
    // There is no co_await between MakeClient and this call, so the coroutine does not hand
    // control back to the loop before the hook is set.
    client->OnConnected([&] { ++hooks; });
    EXPECT_FALSE(co_await client->WaitConnected(milliseconds(10000)));
    // Polled instead of checked directly, since the hook may run a little after WaitConnected has
    // returned.
    EXPECT_TRUE(co_await Eventually([&] { return hooks == 1; }));
    Args set{"SET", "k", "before"};
    EXPECT_EQ(Must(co_await client->Command(std::move(set))).text, "OK");

    server.Stop();
    // The first command may still be sent into the dead connection (ConnectionLost) or find
    // the loss already noticed (NotConnected); either way it fails at once, as every later one.
    for (int i = 0; i < 5; ++i) {
      Args get{"GET", "k"};
      const auto started = std::chrono::steady_clock::now();
      const auto reply = co_await client->Command(std::move(get));
      REDISTEST_CO_ASSERT(!(reply));
      // Both errors are accepted because it depends on timing whether the client has already
      // noticed the closed connection.
      EXPECT_TRUE(reply.error().Is(NotConnected()) || reply.error().Is(ConnectionLost())) << reply.error().message();
      EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(500)) << reply.error().message();
    }
    // Two things have to be true together: the client reports no connection, and it has kept the
    // reason for it.
    EXPECT_TRUE(co_await Eventually([&] { return !client->Connected() && client->LastError(); }));
    EXPECT_FALSE(client->Connected());

    const bool restarted = server.Restart();
    EXPECT_TRUE(restarted) << server.Failure();
    // The expectation above prints the server's failure; this line then leaves the coroutine,
    // since the checks below need a running server.
    REDISTEST_CO_ASSERT(restarted);
    // The retry pause is at most 2 s.
    EXPECT_TRUE(co_await Eventually([&] { return hooks == 2; }, milliseconds(10000)));
    EXPECT_TRUE(client->Connected());
    EXPECT_FALSE(client->LastError());
    // Counts connections that were made: the first one and the one after the restart. Failed
    // attempts in between add nothing, as the next test also shows with its count of 0.
    EXPECT_EQ(client->Connects(), 2u);
    Args get{"GET", "k"};
    EXPECT_TRUE(Must(co_await client->Command(std::move(get))).IsNil());  // a new, empty server
    client->Close();
  });
}

TEST_F(RedisClientTest, NothingListeningLeavesTheClientRetryingWithTheReason) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    // A port that was free a moment ago.
    tcp::acceptor probe(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    // Binding to port 0 made the kernel choose a free port. Closing the acceptor leaves nothing
    // listening there, so connecting is refused at once.
    const auto port = probe.local_endpoint().port();
    probe.close();
    auto client = MakeClient("redis://127.0.0.1:" + std::to_string(port));
    const auto waited = co_await client->WaitConnected(milliseconds(300));
    EXPECT_TRUE(waited.Is(NotConnected()));
    // The wait ends with NotConnected, but its text has to carry the reason of the failed attempts
    // and not just say that time ran out.
    EXPECT_NE(waited.message().find("Connection refused"), std::string::npos) << waited.message();
    EXPECT_EQ(client->Connects(), 0u);
    client->Close();
  });
}

// A listener that accepts and reads but never answers, until the test writes on the accepted
// socket itself.
class SilentServer {
 public:
  // The acceptor listens as soon as it is constructed, so a client may connect before Accept is
  // awaited; the kernel queues the connection until then. Port 0 takes a free port, which Url
  // reads back.
  explicit SilentServer(asio::io_context& io, const char* address = "127.0.0.1")
      : acceptor_(io, tcp::endpoint(asio::ip::make_address(address), 0)), socket_(io) {}
  std::string Url() const {
    const auto local = acceptor_.local_endpoint();
    const std::string host = local.address().to_string();
    return "redis://" + (local.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(local.port());
  }
  // Takes one connection and starts Drain beside it, so the caller can go on while the client's
  // bytes are collected.
  asio::awaitable<void> Accept() {
    co_await acceptor_.async_accept(socket_, support::kAwait);
    asio::co_spawn(socket_.get_executor(), Drain(), asio::detached);
  }
  tcp::socket& Socket() { return socket_; }
  const std::string& Received() const { return received_; }

 private:
  asio::awaitable<void> Drain() {
    char buffer[4096];
    for (;;) {
      auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buffer), support::kAwait);
      // When the server object goes, its socket closes and the pending read ends with an error.
      // Returning here before touching received_ keeps the coroutine off a member that no longer
      // exists.
      if (ec) co_return;
      received_.append(buffer, n);
    }
  }
  tcp::acceptor acceptor_;
  tcp::socket socket_;
  std::string received_;
};

TEST_F(RedisClientTest, ACommandWithoutReplyTimesOutAndItsLateReplyIsDropped) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    SilentServer server(io_);
    ClientOptions options;
    // Short enough to keep the test quick, and the expected message repeats the number.
    options.commandTimeout = milliseconds(200);
    auto client = MakeClient(server.Url(), options);
    co_await server.Accept();
    EXPECT_FALSE(co_await client->WaitConnected(milliseconds(5000)));

    Args first{"GET", "first"};
    const auto started = std::chrono::steady_clock::now();
    const auto timedOut = co_await client->Command(std::move(first));
    const auto took = std::chrono::steady_clock::now() - started;
    REDISTEST_CO_ASSERT(!(timedOut));
    EXPECT_TRUE(timedOut.error().Is(TimedOut())) << timedOut.error().message();
    EXPECT_EQ(timedOut.error().message(), "redis GET: no reply in time (200 ms)");
    // The lower bound leaves 10 ms for the rounding of clocks and timers.
    EXPECT_GE(took, milliseconds(190));
    EXPECT_LT(took, milliseconds(1500));

    // The second command is sent, then both replies come: the first one's (late, dropped) and
    // the second one's, which must not be mistaken for each other.
    client->SetCommandTimeout(milliseconds(5000));
    // Filled by the spawned coroutine; has_value tells the body that the command has ended,
    // whether well or badly.
    std::optional<support::Result<Reply>> second;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          Args args{"GET", "second"};
          second.emplace(co_await client->Command(std::move(args)));
        },
        asio::detached);
    // The replies must not be written before the second command is on the wire, or "answer" could
    // arrive while no command is waiting for it.
    EXPECT_TRUE(co_await Eventually([&] { return server.Received().find("second") != std::string::npos; }));
    // Redis replies carry no identifier and are matched by order. The command that timed out must
    // therefore keep its place in the queue: "late" (4 bytes) uses up that place and "answer" (6
    // bytes) goes to the second command.
    const std::string replies = "$4\r\nlate\r\n$6\r\nanswer\r\n";
    co_await asio::async_write(server.Socket(), asio::buffer(replies), support::kAwait);
    EXPECT_TRUE(co_await Eventually([&] { return second.has_value(); }));
    if (second) {
      EXPECT_EQ(Must(*second).text, "answer");
    }
    // A time-out ends the command but not the connection.
    EXPECT_TRUE(client->Connected());
    client->Close();
  });
}

TEST_F(RedisClientTest, ConnectsToAnIpv6Address) {
  RunTest(io_, [&]() -> asio::awaitable<void> {
    SilentServer server(io_, "::1");
    auto client = MakeClient(server.Url());
    co_await server.Accept();
    EXPECT_FALSE(co_await client->WaitConnected(milliseconds(5000)));
    EXPECT_TRUE(server.Socket().remote_endpoint().address().is_v6());
    std::optional<support::Result<Reply>> pong;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          Args ping{"PING"};
          pong.emplace(co_await client->Command(std::move(ping)));
        },
        asio::detached);
    // The exact comparison covers the whole stream: one array of one 4-byte string. It also shows
    // that a URL without password and database makes the client send nothing ahead of the first
    // command.
    EXPECT_TRUE(co_await Eventually([&] { return server.Received() == "*1\r\n$4\r\nPING\r\n"; }));
    const std::string reply = "+PONG\r\n";
    co_await asio::async_write(server.Socket(), asio::buffer(reply), support::kAwait);
    EXPECT_TRUE(co_await Eventually([&] { return pong.has_value(); }));
    if (pong) {
      EXPECT_EQ(Must(*pong).kind, ReplyKind::kStatus);
      EXPECT_EQ(Must(*pong).text, "PONG");
    }
    client->Close();
  });
}

TEST_F(RedisClientTest, CommandsWaitingWhenTheClientGoesEndAtOnce) {
  // Runs the same scenario twice, once ending with Close and once with the destructor, and expects
  // the waiting commands to end the same way.
  for (const bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "destroyed" : "closed");
    RunTest(io_, [&]() -> asio::awaitable<void> {
      SilentServer server(io_);
      ClientOptions options;
      // Much longer than the limit of one second checked at the end, so a command that ended by
      // time-out could not pass.
      options.commandTimeout = milliseconds(20000);
      auto client = MakeClient(server.Url(), options);
      co_await server.Accept();
      EXPECT_FALSE(co_await client->WaitConnected(milliseconds(5000)));
      constexpr int kWaiting = 3;
      int ended = 0;
      for (int i = 0; i < kWaiting; ++i) {
        // The coroutine gets a raw pointer on purpose: a captured shared_ptr would keep the client
        // alive, and client.reset() would not destroy it.
        asio::co_spawn(
            io_,
            [&, c = client.get()]() -> asio::awaitable<void> {
              // A BLPOP with time-out 0 waits without limit, and this server sends no reply
              // anyway, so nothing but the client's end can finish it.
              Args args{"BLPOP", "never", "0"};
              const auto reply = co_await c->Command(std::move(args));
              EXPECT_FALSE(reply);
              if (!reply) {
                EXPECT_TRUE(reply.error().Is(Closed())) << reply.error().message();
              }
              // Counted after the checks, so ended == kWaiting means that the commands have
              // returned and been checked.
              ++ended;
            },
            asio::detached);
      }
      // The key name appearing in the received bytes proves that a command was already sent and is
      // waiting for its reply, not merely queued.
      EXPECT_TRUE(co_await Eventually([&] { return server.Received().find("never") != std::string::npos; }));
      const auto started = std::chrono::steady_clock::now();
      if (destroy) {
        // Drops the last owner, so the destructor runs here while the commands are still suspended
        // in it. Afterwards their coroutines use just the reply and the counter, not the client.
        client.reset();
      } else {
        client->Close();
        Args after{"PING"};
        // A closed client also has to refuse new commands, with the same error that the waiting
        // ones get.
        const auto refused = co_await client->Command(std::move(after));
        REDISTEST_CO_ASSERT(!(refused));
        EXPECT_TRUE(refused.error().Is(Closed())) << refused.error().message();
      }
      EXPECT_TRUE(co_await Eventually([&] { return ended == kWaiting; }));
      EXPECT_LT(std::chrono::steady_clock::now() - started, milliseconds(1000));
    });
  }
}

}  // namespace
}  // namespace redis
