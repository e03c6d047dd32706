// The relay's pure pieces: command line, tokens, names, header handling and the memory budget.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "relay/headers.h"
#include "relay/memory_budget.h"
#include "relay/memory_release.h"
#include "relay/not_found_page.h"
#include "relay/subdomains.h"
#include "relay/options.h"
#include "relay/registration_throttle.h"
#include "relay/tokens.h"

namespace relay {
namespace {

using namespace std::chrono_literals;

// Lets the tests write the arguments as a braced list. The list holds only the flags, with no
// program name in front.
RelayParseOutcome Parse(std::vector<std::string> args) { return ParseRelayCommandLine(args); }

TEST(RelayOptions, DefaultsAndBothFlagSyntaxes) {
  const auto none = Parse({});
  ASSERT_TRUE(none.options);
  EXPECT_EQ(none.options->listen, "127.0.0.1:8080");
  EXPECT_EQ(none.options->domain, "localhost");
  EXPECT_EQ(none.options->requestTimeout, 60s);
  EXPECT_EQ(none.options->maxBody, 50u << 20);
  EXPECT_FALSE(none.options->dev);

  // One and two dashes, and a value given after = or as the next argument, may be mixed on one
  // command line. --dev takes no value, so the flag that follows it is still read as a flag. 1m30s
  // adds up to 60 + 30 = 90 seconds.
  const auto all = Parse({"--listen=0.0.0.0:9000", "-domain", "t.example.com", "-tokens", "/tmp/t", "--dev",
                          "-request-timeout=1m30s", "-max-body", "2MiB", "-tls-cert", "c.pem", "--tls-key=k.pem"});
  ASSERT_TRUE(all.options) << all.stderrText;
  EXPECT_EQ(all.options->listen, "0.0.0.0:9000");
  EXPECT_EQ(all.options->domain, "t.example.com");
  EXPECT_EQ(all.options->tokensFile, "/tmp/t");
  EXPECT_TRUE(all.options->dev);
  EXPECT_EQ(all.options->requestTimeout, 90s);
  EXPECT_EQ(all.options->maxBody, 2u << 20);
  EXPECT_EQ(all.options->tlsCert, "c.pem");
  EXPECT_EQ(all.options->tlsKey, "k.pem");
}

TEST(RelayOptions, ErrorsExitWithStatusTwoAndUsage) {
  const struct {
    std::vector<std::string> args;
    // What stderrText must begin with, not the whole of it. The 20-digit size is past the largest
    // 64-bit value, 18446744073709551615, so it has to be refused rather than wrapped.
    std::string message;
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"-request-timeout", "soon"}, "invalid value \"soon\" for flag -request-timeout"},
      {{"-request-timeout", "0s"}, "invalid value \"0s\" for flag -request-timeout"},
      {{"-max-body", "-1"}, "invalid value \"-1\" for flag -max-body"},
      {{"-max-body", "99999999999999999999"}, "invalid value"},
      {{"-dev=maybe"}, "invalid boolean value \"maybe\" for -dev"},
      {{"-tls-cert", "c.pem"}, "-tls-cert and -tls-key go together"},
      {{"stray"}, "unexpected argument: stray"},
  };
  for (const auto& c : cases) {
    const auto out = Parse(c.args);
    EXPECT_FALSE(out.options) << c.message;
    EXPECT_EQ(out.exitStatus, 2) << c.message;
    // rfind with position 0 can match only at the very start, so this is a prefix test: the
    // message comes first, and the usage text follows somewhere after it.
    EXPECT_EQ(out.stderrText.rfind(c.message, 0), 0u) << out.stderrText;
    EXPECT_NE(out.stderrText.find(RelayUsageText()), std::string::npos);
  }
  // Help also yields no options, so a caller can't take missing options as an error: the exit
  // status tells the two apart, 0 here against 2 above. The text is the bare usage with no message
  // before it.
  const auto help = Parse({"-help"});
  EXPECT_FALSE(help.options);
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.stderrText, RelayUsageText());
}

TEST(RelayOptions, DurationsAndSizes) {
  // A number with no unit counts as seconds, but only when it stands alone: "3s4" below is
  // refused. Units add up, so 1h2m3s is 3600 + 120 + 3 = 3723 seconds. Zero is refused in either
  // form.
  EXPECT_EQ(ParseDuration("45"), 45s);
  EXPECT_EQ(ParseDuration("250ms"), 250ms);
  EXPECT_EQ(ParseDuration("1h2m3s"), 3723s);
  for (const char* bad : {"", "s", "1x", "1.5s", "-3s", "0", "0ms", "3s4"}) EXPECT_FALSE(ParseDuration(bad)) << bad;
  EXPECT_EQ(ParseByteSize("1024"), 1024u);
  EXPECT_EQ(ParseByteSize("3KiB"), 3072u);
  EXPECT_EQ(ParseByteSize("1GiB"), 1ull << 30);
  // 20000000000 fits in 64 bits by itself, but times 2^30 it is about 2.1e19, past the limit of
  // about 1.8e19. The multiplication needs its own overflow check, besides the one for the digits.
  // MB is no unit here; only the binary ones are taken.
  for (const char* bad : {"", "0", "MiB", "1.5MiB", "10MB", "+5", "20000000000GiB"}) EXPECT_FALSE(ParseByteSize(bad)) << bad;
}

TEST(RelayOptions, CountFlags) {
  // The options are copied out of the temporary outcome, which is gone at the end of this
  // statement. A reference into it would dangle.
  const RelayOptions defaults = *Parse({}).options;
  EXPECT_EQ(defaults.maxConnections, 16384u);
  EXPECT_EQ(defaults.maxConnectionsPerAddress, 1024u);
  EXPECT_EQ(defaults.maxTunnelsPerToken, 10u);

  const RelayOptions given =
      *Parse({"-max-conns", "100", "--max-conns-per-ip=7", "-max-tunnels-per-token", "3"}).options;
  EXPECT_EQ(given.maxConnections, 100u);
  EXPECT_EQ(given.maxConnectionsPerAddress, 7u);
  EXPECT_EQ(given.maxTunnelsPerToken, 3u);

  // The elements are turned into std::string so that they can be joined to the literals below; two
  // plain C strings can't be added.
  for (const std::string bad : {"0", "-1", "ten", "5x", ""}) {
    const RelayParseOutcome outcome = Parse({"-max-conns=" + bad});
    EXPECT_EQ(outcome.exitStatus, 2) << bad;
    EXPECT_THAT(outcome.stderrText,
                ::testing::HasSubstr("invalid value \"" + bad + "\" for flag -max-conns: want a positive whole number"));
  }
}

// The bound is 1 MiB, so the quarter kept for small holders is 256 KiB and the share 64 KiB.
TEST(RelayMemoryBudget, SmallHoldersKeepTheLastQuarterAndALoneHolderAlwaysFits) {
  constexpr std::uint64_t kKiB = 1024;
  constexpr std::uint64_t kShare = MemoryBudget::kShare;
  // Two limits are at work. A reservation of at most the share may bring the total up to the full
  // 1024 KiB; a larger one only up to 768 KiB. So 256 + 512 KiB passes and one byte more fails,
  // and 720 KiB plus a share and a byte fails although it is below the bound. The exception is a
  // large holder whose neighbours hold 128 KiB or less together: it may go far past the bound, so
  // that one big request can still be served.
  const struct {
    const char* name;
    std::uint64_t othersHold;  // held by another reservation first
    std::uint64_t growTo;      // what the reservation under test asks for, in one step
    bool fits;
  } cases[] = {
      {"alone, far past the bound", 0, 8 * 1024 * kKiB, true},
      {"far past the bound beside small holders", 128 * kKiB, 8 * 1024 * kKiB, true},
      {"far past the bound beside more", 128 * kKiB + 1, 8 * 1024 * kKiB, false},
      {"a large holder up to three quarters", 256 * kKiB, 512 * kKiB, true},
      {"a large holder past three quarters", 256 * kKiB, 512 * kKiB + 1, false},
      {"a small holder up to the bound", 1024 * kKiB - kShare, kShare, true},
      {"a small holder past the bound", 1024 * kKiB - kShare + 1, kShare, false},
      {"a holder just past its share, into the last quarter", 720 * kKiB, kShare + 1, false},
  };
  for (const auto& c : cases) {
    auto budget = std::make_shared<MemoryBudget>(1024 * kKiB);
    MemoryBudget::Reservation others = budget->Open();
    // This succeeds even at 960 KiB and a byte, past the three quarters, because at this point the
    // reservation is the only holder.
    ASSERT_TRUE(others.GrowTo(c.othersHold)) << c.name;
    MemoryBudget::Reservation mine = budget->Open();
    EXPECT_EQ(mine.GrowTo(c.growTo), c.fits) << c.name;
    // A refused request must leave the total as it was, with no part of the amount taken: the
    // caller gets all of it or nothing.
    EXPECT_EQ(budget->Used(), c.othersHold + (c.fits ? c.growTo : 0)) << c.name;
    EXPECT_EQ(mine.Held(), c.fits ? c.growTo : 0) << c.name;
  }
}

// Follows the total through each way of letting go: shrinking, moving, assigning over a holder and
// leaving the scope. Used() would drift for good if one of them returned bytes twice or not at
// all.
TEST(RelayMemoryBudget, EveryByteGoesBackHoweverTheHolderEnds) {
  auto budget = std::make_shared<MemoryBudget>(1 << 20);
  {
    MemoryBudget::Reservation a = budget->Open();
    // Add counts on top of what is held: 1000 + 24 - 500 leaves the 524 checked below.
    ASSERT_TRUE(a.Add(1000));
    ASSERT_TRUE(a.Add(24));
    a.Shrink(500);
    EXPECT_EQ(budget->Used(), 524u);
    a.Shrink(10'000);  // more than held: all of it, no more
    EXPECT_EQ(budget->Used(), 0u);
    ASSERT_TRUE(a.GrowTo(300));
    // The move has to leave the source with nothing. Otherwise both destructors would give back
    // the same 300 bytes.
    MemoryBudget::Reservation moved = std::move(a);
    EXPECT_EQ(a.Held(), 0u);
    EXPECT_EQ(moved.Held(), 300u);
    MemoryBudget::Reservation b = budget->Open();
    ASSERT_TRUE(b.GrowTo(200));
    b = std::move(moved);  // b's own 200 go back; the moved 300 stay
    EXPECT_EQ(budget->Used(), 300u);
  }
  EXPECT_EQ(budget->Used(), 0u);
  // A refusal changes nothing and is counted.
  MemoryBudget::Reservation big = budget->Open();
  // 900 KiB is past three quarters of the bound and is granted only because nobody else holds
  // anything. The 200 KiB below is then more than a share, beside a neighbour far above 128 KiB,
  // so it is refused.
  ASSERT_TRUE(big.GrowTo(900 << 10));
  MemoryBudget::Reservation small = budget->Open();
  EXPECT_FALSE(small.GrowTo(200 << 10));
  EXPECT_EQ(budget->Refusals(), 1u);
  EXPECT_EQ(budget->Used(), 900u << 10);
  // A reservation of no budget takes anything.
  MemoryBudget::Reservation free;
  EXPECT_TRUE(free.GrowTo(std::uint64_t{1} << 40));
}

TEST(RelayRegistrationThrottle, DelayGrowsWithFailuresAndIsForgotten) {
  RegistrationThrottle throttle;
  // Times are passed in rather than read from the clock, so minutes go by through arithmetic and
  // the test never sleeps.
  const auto t0 = RegistrationThrottle::Clock::time_point{} + 24h;
  const struct {
    unsigned failures;
    std::chrono::milliseconds delay;
  } cases[] = {{0, 0ms}, {1, 0ms}, {2, 0ms}, {3, 250ms}, {4, 500ms}, {5, 1000ms}, {7, 4000ms}, {8, 5000ms}, {40, 5000ms}};
  // The first two failures cost nothing, the third 250 ms, and each further one doubles that: the
  // seventh gives 250 * 16 = 4000 ms. The eighth would give 8000 and is held at 5000. Forty
  // failures check that the doubling doesn't run away before the cap applies. Each row needs its
  // own throttle, or the failures of earlier rows would add up.
  for (const auto& c : cases) {
    RegistrationThrottle fresh;
    for (unsigned i = 0; i < c.failures; ++i) fresh.RecordFailure("10.0.0.1", t0);
    EXPECT_EQ(fresh.DelayFor("10.0.0.1", t0), c.delay) << c.failures << " failures";
    EXPECT_EQ(fresh.DelayFor("10.0.0.2", t0), 0ms) << "another address";
  }
  for (int i = 0; i < 5; ++i) throttle.RecordFailure("10.0.0.1", t0);
  // The delay doesn't fade with time: after 14 minutes it is still the full 1000 ms of five
  // failures, and at exactly 15 minutes it is gone.
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", t0 + 14min), 1000ms);
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", t0 + 15min), 0ms) << "forgotten a while after the last failure";
  // RecordFailure returns the count so far. It is 1 here, not 6, because the five old failures
  // have lapsed. Two more make three, enough for a 250 ms delay, so the 0 ms after the success can
  // come only from the record being cleared.
  EXPECT_EQ(throttle.RecordFailure("10.0.0.1", t0 + 16min), 1u);
  throttle.RecordFailure("10.0.0.1", t0 + 16min);
  throttle.RecordFailure("10.0.0.1", t0 + 16min);
  throttle.RecordSuccess("10.0.0.1");
  EXPECT_EQ(throttle.DelayFor("10.0.0.1", t0 + 16min), 0ms) << "a success clears the record";
}

TEST(RelayRegistrationThrottle, OneTurnPerAddressAtATime) {
  RegistrationThrottle throttle;
  std::optional<RegistrationThrottle::Turn> first = throttle.TryTurn("10.0.0.1");
  ASSERT_TRUE(first);
  EXPECT_FALSE(throttle.TryTurn("10.0.0.1")) << "a second registration while the first is checked";
  // The turn returned here is a temporary and ends with the statement, so it blocks nobody
  // afterwards.
  EXPECT_TRUE(throttle.TryTurn("10.0.0.2")) << "another address has a turn of its own";
  // A turn moved along (into a coroutine's frame, say) is still the one turn.
  std::optional<RegistrationThrottle::Turn> moved = std::move(first);
  // Moving from an optional leaves it engaged, so this destroys a moved-from Turn. That must not
  // free the address, since the turn now belongs to the other object; only the end of that one
  // does.
  first.reset();
  EXPECT_FALSE(throttle.TryTurn("10.0.0.1"));
  moved.reset();
  EXPECT_TRUE(throttle.TryTurn("10.0.0.1")) << "given back when it ends";
}

TEST(RelayRegistrationThrottle, RemembersABoundedNumberOfAddresses) {
  RegistrationThrottle throttle;
  const auto t0 = RegistrationThrottle::Clock::time_point{} + 24h;
  // Records one failure per address, a millisecond apart, for 100 addresses more than the table
  // may hold. Without the bound, memory would grow with the number of distinct addresses that
  // fail.
  for (std::size_t i = 0; i < RegistrationThrottle::kMaxAddresses + 100; ++i)
    throttle.RecordFailure("addr-" + std::to_string(i), t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(throttle.size(), RegistrationThrottle::kMaxAddresses);
  // This is the last address of the loop, asked again after an hour. That is beyond the 15 minutes
  // a failure is remembered, so the count starts at 1 whether or not the table still holds the
  // address.
  EXPECT_EQ(throttle.RecordFailure("addr-" + std::to_string(RegistrationThrottle::kMaxAddresses + 99), t0 + 1h), 1u)
      << "past the memory, a failure counts from one again";
}

TEST(RelayTokens, AcceptsOnlyListedTokens) {
  // Reading the list is lenient: spaces around a token, blank lines, # lines and the \r of a
  // Windows line ending are dropped. Comparing is strict: the token presented is neither trimmed
  // nor case-folded, so "alpha " and "ALPHA" fail.
  const TokenSet lines = TokenSet::FromLines("# comment\n  alpha  \n\nbeta\r\n");
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines.Accepts("alpha"));
  EXPECT_TRUE(lines.Accepts("beta"));
  for (const char* bad : {"", "alph", "alpha ", "ALPHA", "# comment", "gamma"}) EXPECT_FALSE(lines.Accepts(bad)) << bad;

  const TokenSet list = TokenSet::FromList(" a1 ,, b2,");
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(list.Accepts("a1"));
  EXPECT_TRUE(list.Accepts("b2"));
  EXPECT_FALSE(list.Accepts(""));
  EXPECT_TRUE(TokenSet::FromList(" , ").empty());

  // This set accepts tokens without listing any, yet it must not report itself empty, so that it
  // can be told from a list that held only separators.
  EXPECT_TRUE(TokenSet::AnyToken().Accepts("whatever"));
  EXPECT_FALSE(TokenSet::AnyToken().empty());
}

TEST(RelayTokens, FromFile) {
  // mkstemp writes the chosen name over the X's, so this has to be a writable array and not a
  // pointer to a literal.
  char path[] = "/tmp/relay-tokens-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the file is read back.
  std::ofstream(path) << "one\ntwo\n";
  auto set = TokenSet::FromFile(path);
  ASSERT_TRUE(set.Ok());
  EXPECT_TRUE(set->Accepts("two"));
  std::remove(path);
  // A file that can't be read is an error, not a set with no tokens.
  EXPECT_FALSE(TokenSet::FromFile(path).Ok());
}

TEST(RelayNames, SubdomainValidity) {
  for (const std::string& good : {std::string("a"), std::string("app"), std::string("my-app-2"), std::string("0"),
                                  std::string(63, 'x')})
    EXPECT_TRUE(IsValidSubdomain(good)) << good;
  // One past the 63 characters that DNS allows in a label.
  const std::string tooLong(64, 'x');
  for (const std::string& bad : {std::string(), std::string("App"), std::string("-a"), std::string("a-"),
                                std::string("a_b"), std::string("a.b"), std::string("a b"), std::string("ü"), tooLong})
    EXPECT_FALSE(IsValidSubdomain(bad)) << bad;
  for (int i = 0; i < 50; ++i) {
    const std::string name = RandomSubdomain();
    EXPECT_EQ(name.size(), 8u);
    EXPECT_TRUE(IsValidSubdomain(name)) << name;
  }
  EXPECT_NE(RandomId(), RandomId());
  EXPECT_EQ(RandomId().size(), 16u);
}

TEST(RelayNames, SubdomainOfHost) {
  // Only a single label directly in front of the domain counts, so a.b.localhost gives nothing
  // rather than "b" or "a.b". The port, one trailing dot and letter case don't matter, and the
  // result is lower case. The dot between label and domain is required: applocalhost merely ends
  // in the same letters.
  const struct {
    const char* host;
    const char* domain;
    const char* want;
  } cases[] = {
      {"app.localhost:8080", "localhost", "app"},
      {"App.LocalHost", "localhost", "app"},
      {"a.b.localhost", "localhost", ""},
      {"evil.app.localhost:8080", "localhost", ""},
      {"app.localhost.", "localhost", "app"},
      {"localhost:8080", "localhost", ""},
      {"127.0.0.1:8080", "localhost", ""},
      {"[::1]:8080", "localhost", ""},
      {"applocalhost", "localhost", ""},
      {".localhost", "localhost", ""},
      {"x.t.example.com", "t.example.com", "x"},
      {"x.example.com", "t.example.com", ""},
      {"", "localhost", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SubdomainOfHost(c.host, c.domain), c.want) << c.host;
}

TEST(RelayNames, HostValues) {
  // A colon after the host must be followed by digits alone, a percent sign by two hex digits, and
  // an IPv6 address has to stand in brackets, with nothing after them but a port. Anything that
  // could end the authority or start another part of a URL, such as / ? # @ or a backslash, is
  // refused, as are raw non-ASCII bytes.
  const struct {
    std::string_view value;
    bool valid;
  } cases[] = {
      {"app.localhost", true},
      {"app.localhost:8080", true},
      {"APP.Localhost.:80", true},
      {"127.0.0.1:80", true},
      {"[::1]", true},
      {"[::1]:443", true},
      {"[2001:db8::1]:1", true},
      {"a%41b.localhost", true},
      {"", true},  // a request whose target has no authority
      {"app.localhost:80/x", false},
      {"app.localhost/x", false},
      {"app.localhost?x", false},
      {"app.localhost#x", false},
      {"user@app.localhost", false},
      {"app.localhost:", false},
      {"app.localhost:8o", false},
      {"app.localhost:80:80", false},
      {"a b.localhost", false},
      {"app.localhost\\x", false},
      {"a%4.localhost", false},
      {"a%zz.localhost", false},
      {"::1", false},
      {"[::1", false},
      {"[::g]", false},
      {"[app.localhost]", false},
      {"[::1]x", false},
      {"[::1]:", false},
      {"\xc3\xa9.localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidHostValue(c.value), c.valid) << '"' << c.value << '"';
}

TEST(RelayNames, PublicUrlAndPage) {
  // The port is left out only when it is the default of the scheme in use: 80 for http, 443 for
  // https. https on port 80 therefore keeps it.
  EXPECT_EQ(PublicUrl(false, "app", "localhost", 8080), "http://app.localhost:8080");
  EXPECT_EQ(PublicUrl(false, "app", "example.com", 80), "http://app.example.com");
  EXPECT_EQ(PublicUrl(true, "app", "example.com", 443), "https://app.example.com");
  EXPECT_EQ(PublicUrl(true, "app", "example.com", 80), "https://app.example.com:80");
  // The ampersands that escaping itself produces must not be escaped again: < becomes &lt; and not
  // &amp;lt;.
  EXPECT_EQ(EscapeHtml("<a href=\"x\">'&'</a>"), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt;");
  const std::string page = NotFoundPage("<img src=x onerror=alert(1)>");
  EXPECT_EQ(page.find("<img"), std::string::npos);
  // Together with the check above, this shows that the name is displayed in escaped form and not
  // simply left out.
  EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos);
}

TEST(RelayHeaders, RequestDropsHopByHopAndConnectionListed) {
  boost::beast::http::fields f;
  f.insert("Host", "app.localhost");
  // A Connection field can name further fields that are meant for this hop only. X-Private matches
  // x-private below, whatever the case, so that field goes too.
  f.insert("Connection", "keep-alive, X-Private");
  f.insert("x-private", "secret");
  f.insert("Keep-Alive", "timeout=5");
  f.insert("Transfer-Encoding", "chunked");
  f.insert("Upgrade", "h2c");
  f.insert("TE", "trailers");
  f.insert("Proxy-Authorization", "Basic x");
  f.insert("accept", "a");
  f.insert("Accept", "b");
  f.insert("X-Multi", "1");
  f.insert("X-Multi", "2");
  const common::HeaderMap map = RequestHeaderMap(f);
  // Names keep the spelling they arrived in, and the map tells spellings apart, so accept and
  // Accept are two entries. Fields with the same spelling share one entry, their values in order
  // of arrival.
  const common::HeaderMap want = {
      {"Host", std::vector<std::string>{"app.localhost"}},
      {"accept", std::vector<std::string>{"a"}},
      {"Accept", std::vector<std::string>{"b"}},
      {"X-Multi", std::vector<std::string>{"1", "2"}},
  };
  EXPECT_EQ(map, want);
}

TEST(RelayHeaders, TunnelGetsNoNameWithAnUnderscore) {
  boost::beast::http::fields f;
  f.insert("Host", "evil.localhost");
  // Many servers turn both - and _ into the same variable name, so the app could mistake
  // X_Forwarded_For for the X-Forwarded-For set by the relay. The rule looks at the underscore
  // alone: X-Originating-IP passes, though it also carries an address.
  f.insert("X_Forwarded_For", "6.6.6.6");
  f.insert("x-forwarded_host", "bank.example");
  f.insert("Real_IP", "6.6.6.6");
  f.insert("_", "x");
  f.insert("X-Originating-IP", "6.6.6.6");
  f.insert("X-Kept", "yes");
  // Address, scheme and host become the X-Forwarded-For, -Proto and -Host values. The host also
  // replaces the request's own Host, so evil.localhost never reaches the tunnel.
  const VisitorOrigin origin{"127.0.0.1", "https", "app.localhost"};
  const common::HeaderMap want = {
      {"X-Originating-IP", std::vector<std::string>{"6.6.6.6"}},
      {"X-Kept", std::vector<std::string>{"yes"}},
      {"Host", std::vector<std::string>{"app.localhost"}},
      {"X-Forwarded-For", std::vector<std::string>{"127.0.0.1"}},
      {"X-Forwarded-Proto", std::vector<std::string>{"https"}},
      {"X-Forwarded-Host", std::vector<std::string>{"app.localhost"}},
  };
  EXPECT_EQ(TunnelRequestHeaders(f, origin), want);
}

TEST(RelayHeaders, ResponseUsesCanonicalNamesAndOwnFraming) {
  // The body is framed anew on the way to the visitor, so the length and transfer coding given
  // here must not get through. A value with a line break would start a header of its own; it is
  // dropped by itself, and "ok" under the same name stays. A name with a space, a null value and
  // the field listed in Connection yield nothing.
  const common::HeaderMap map = {
      {"content-type", std::vector<std::string>{"text/plain"}},
      {"Content-Length", std::vector<std::string>{"999999"}},
      {"transfer-encoding", std::vector<std::string>{"chunked"}},
      {"Connection", std::vector<std::string>{"close, x-drop"}},
      {"X-Drop", std::vector<std::string>{"1"}},
      {"set-cookie", std::vector<std::string>{"a=1", "b=2"}},
      {"X-Split", std::vector<std::string>{"ok", "bad\r\nInjected: yes"}},
      {"Bad Name", std::vector<std::string>{"v"}},
      {"X-Null", std::nullopt},
  };
  boost::beast::http::fields out;
  ApplyResponseHeaders(&map, out);
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& f : out) got.emplace_back(std::string(f.name_string()), std::string(f.value()));
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Set-Cookie", "a=1"}, {"Set-Cookie", "b=2"}, {"X-Split", "ok"}, {"Content-Type", "text/plain"}};
  // The wanted pairs all differ, so equal sizes plus finding each of them means an exact match,
  // without depending on the order in which the fields were written.
  EXPECT_EQ(got.size(), want.size());
  for (const auto& w : want) EXPECT_NE(std::find(got.begin(), got.end(), w), got.end()) << w.first << ": " << w.second;
  ApplyResponseHeaders(nullptr, out);  // an absent map adds nothing
  EXPECT_EQ(std::distance(out.begin(), out.end()), 4);
}

}  // namespace
}  // namespace relay

namespace relay {
namespace {

// Memory goes back only once it has stayed free at every sample of the window, and only what
// was free at the lowest of them beyond what is kept.
TEST(RelayFreeMemoryWindow, GivesBackOnlyWhatStayedFreeThroughTheWindow) {
  constexpr std::uint64_t kMiB = 1 << 20;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> samples;  // free MiB at each sample
    std::vector<std::uint64_t> released;  // MiB given back after each
  };
  // With three samples and 4 MiB kept, the first row gives back 100 - 4 = 96 at the third sample.
  // A release starts the window over, or the fourth sample would give the same memory back twice.
  // Without a release the window slides: in the second row the 2 drops out at the fourth sample,
  // leaving 300 - 4 = 296. A lowest sample below what is kept, such as 2, must yield 0 and not
  // wrap around as an unsigned difference.
  const std::vector<Case> cases = {
      {"nothing until the window is full", {100, 100, 100, 100}, {0, 0, 96, 0}},
      {"a burst left behind goes once", {2, 300, 300, 300, 300, 5}, {0, 0, 0, 296, 0, 0}},
      {"a steady load that dips keeps its pages", {80, 3, 80, 80, 2, 80, 80}, {0, 0, 0, 0, 0, 0, 0}},
      {"the lowest sample bounds it", {50, 20, 60, 60}, {0, 0, 16, 0}},
      {"within what is kept", {4, 4, 4, 4}, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with an empty window, so no sample carries over from the row before.
    FreeMemoryWindow window(3, 4 * kMiB);
    std::vector<std::uint64_t> released;
    for (std::uint64_t free : c.samples) released.push_back(window.Sample(free * kMiB) / kMiB);
    EXPECT_EQ(released, c.released);
  }
}

}  // namespace
}  // namespace relay
