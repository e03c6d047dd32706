#pragma once
// Where a Redis server is and how to log in to it, read from a redis:// URL:
//
//   redis://host                       port 6379, no AUTH, database 0
//   redis://host:port
//   redis://:password@host:port/db     AUTH password, then SELECT db
//   redis://user:password@host:port    AUTH user password (Redis 6 ACL users)
//   redis://[::1]:port                 an IPv6 address in brackets
//
// User name and password may carry percent escapes (%40 for "@"). No error text ever holds the
// password; Describe() is the form for logs.

#include <cstdint>
#include <string>
#include <string_view>

#include "support/error.h"

namespace redis {

inline constexpr std::uint16_t kDefaultPort = 6379;

struct Endpoint {
  std::string host;  // name or address; an IPv6 address without its brackets
  std::uint16_t port = kDefaultPort;
  std::string user;      // empty: AUTH with the password alone
  std::string password;  // empty: no AUTH
  int database = 0;      // SELECT when not 0

  // "host:port" ("[v6]:port"), with "/db" when the database is not 0; never the password.
  std::string Describe() const;
};

support::Result<Endpoint> ParseUrl(std::string_view url);

}  // namespace redis
