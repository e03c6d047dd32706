// redis:// URLs: every accepted form read into its fields, and every rejected one with its exact
// message, none of which may show the password.

#include "redis/endpoint.h"

#include <string>

#include <gtest/gtest.h>

namespace redis {
namespace {

struct GoodUrl {
  const char* url;
  const char* host;
  std::uint16_t port;
  const char* user;
  const char* password;
  int database;
  const char* described;
};

TEST(RedisEndpointTest, ReadsEveryAcceptedForm) {
  const GoodUrl cases[] = {
      {"redis://localhost", "localhost", 6379, "", "", 0, "localhost:6379"},
      {"redis://127.0.0.1:7000", "127.0.0.1", 7000, "", "", 0, "127.0.0.1:7000"},
      {"redis://host/", "host", 6379, "", "", 0, "host:6379"},
      {"redis://:s3cret@db.internal:6380/2", "db.internal", 6380, "", "s3cret", 2, "db.internal:6380/2"},
      {"redis://relay:s3cret@10.0.0.5:6379", "10.0.0.5", 6379, "relay", "s3cret", 0, "10.0.0.5:6379"},
      {"redis://relay:s3cret@cache_1/15", "cache_1", 6379, "relay", "s3cret", 15, "cache_1:6379/15"},
      {"redis://[::1]:6390", "::1", 6390, "", "", 0, "[::1]:6390"},
      {"redis://:pw@[fe80::1]/3", "fe80::1", 6379, "", "pw", 3, "[fe80::1]:6379/3"},
      // The last "@" ends the password; escapes are decoded in user and password.
      {"redis://:p@ss@host:1", "host", 1, "", "p@ss", 0, "host:1"},
      {"redis://us%65r:p%40ss%3Aw%25@host:65535", "host", 65535, "user", "p@ss:w%", 0, "host:65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto endpoint = ParseUrl(c.url);
    ASSERT_TRUE(endpoint) << endpoint.error().message();
    EXPECT_EQ(endpoint->host, c.host);
    EXPECT_EQ(endpoint->port, c.port);
    EXPECT_EQ(endpoint->user, c.user);
    EXPECT_EQ(endpoint->password, c.password);
    EXPECT_EQ(endpoint->database, c.database);
    EXPECT_EQ(endpoint->Describe(), c.described);
  }
}

TEST(RedisEndpointTest, RejectsBadUrlsWithoutShowingThePassword) {
  const struct {
    const char* url;
    const char* message;
  } cases[] = {
      {"http://:s3cret@host", "redis URL: must start with \"redis://\""},
      {"rediss://:s3cret@host", "redis URL: must start with \"redis://\""},
      {"redis://", "redis URL: no host"},
      {"redis://:s3cret@:6379", "redis URL: no host"},
      {"redis://:s3cret@host:0", "redis URL: port must be a number from 1 to 65535"},
      {"redis://:s3cret@host:65536", "redis URL: port must be a number from 1 to 65535"},
      {"redis://host:", "redis URL: port must be a number from 1 to 65535"},
      {"redis://host:+80", "redis URL: port must be a number from 1 to 65535"},
      {"redis://host:80x", "redis URL: port must be a number from 1 to 65535"},
      {"redis://:s3cret@host/db", "redis URL: path must be a database number (\"/0\")"},
      {"redis://host/1/2", "redis URL: path must be a database number (\"/0\")"},
      {"redis://host/-1", "redis URL: path must be a database number (\"/0\")"},
      {"redis://:s3cret@host?db=1", "redis URL: query and fragment are not supported"},
      {"redis://host#x", "redis URL: query and fragment are not supported"},
      {"redis://:s3cret@[::1:6379", "redis URL: \"[\" without \"]\" around an IPv6 address"},
      {"redis://[::1]6379", "redis URL: expected \":port\" after \"]\""},
      {"redis://:s3cret@[s3cret]:1", "redis URL: bad IPv6 address in brackets"},
      {"redis://[]", "redis URL: bad IPv6 address in brackets"},
      {"redis://s3cret@host", "redis URL: a user name needs a password (\"user:password@\")"},
      {"redis://user:@host", "redis URL: empty password"},
      {"redis://:s3cr%zzet@host", "redis URL: broken percent escape in the user name or password"},
      {"redis://:s3cret%4@host", "redis URL: broken percent escape in the user name or password"},
      {"redis://:s3cret@ho st", "redis URL: bad character in the host name"},
      {"redis://::1:6379", "redis URL: no host"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto endpoint = ParseUrl(c.url);
    ASSERT_FALSE(endpoint);
    EXPECT_EQ(endpoint.error().message(), c.message);
    EXPECT_EQ(endpoint.error().message().find("s3cr"), std::string::npos);
  }
}

}  // namespace
}  // namespace redis
