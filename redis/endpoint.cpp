#include "redis/endpoint.h"

#include <arpa/inet.h>

#include <charconv>

namespace redis {

namespace {

constexpr std::string_view kScheme = "redis://";

support::Error UrlError(std::string_view what) { return support::Error("redis URL: " + std::string(what)); }

// A decimal number within [low, high], nothing else.
bool ParseNumber(std::string_view text, long low, long high, long& out) {
  if (text.empty() || text.size() > 10) return false;
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < low || value > high) return false;
  out = value;
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent escapes decoded; false on a broken escape.
bool Unescape(std::string_view text, std::string& out) {
  out.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexDigit(text[i + 1]);
    const int low = HexDigit(text[i + 2]);
    if (high < 0 || low < 0) return false;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return true;
}

bool IsHostNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

}  // namespace

std::string Endpoint::Describe() const {
  std::string text = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  text += ":" + std::to_string(port);
  if (database != 0) text += "/" + std::to_string(database);
  return text;
}

support::Result<Endpoint> ParseUrl(std::string_view url) {
  if (url.substr(0, kScheme.size()) != kScheme) return UrlError("must start with \"redis://\"");
  std::string_view rest = url.substr(kScheme.size());
  if (rest.find_first_of("?#") != std::string_view::npos) return UrlError("query and fragment are not supported");
  const std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);

  Endpoint endpoint;
  // The last "@" ends the user information, so a password may hold a bare "@".
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    const std::string_view userInfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    const std::size_t colon = userInfo.find(':');
    if (colon == std::string_view::npos) return UrlError("a user name needs a password (\"user:password@\")");
    if (!Unescape(userInfo.substr(0, colon), endpoint.user) ||
        !Unescape(userInfo.substr(colon + 1), endpoint.password))
      return UrlError("broken percent escape in the user name or password");
    if (endpoint.password.empty()) return UrlError("empty password");
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return UrlError("\"[\" without \"]\" around an IPv6 address");
    endpoint.host = std::string(authority.substr(1, close - 1));
    in6_addr address{};
    if (inet_pton(AF_INET6, endpoint.host.c_str(), &address) != 1) return UrlError("bad IPv6 address in brackets");
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return UrlError("expected \":port\" after \"]\"");
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    const std::size_t colon = authority.find(':');
    endpoint.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      portText = authority.substr(colon + 1);
      hasPort = true;
    }
    if (endpoint.host.empty()) return UrlError("no host");
    for (const char c : endpoint.host)
      if (!IsHostNameChar(c)) return UrlError("bad character in the host name");
  }
  if (hasPort) {
    long port = 0;
    if (!ParseNumber(portText, 1, 65535, port)) return UrlError("port must be a number from 1 to 65535");
    endpoint.port = static_cast<std::uint16_t>(port);
  }
  if (slash != std::string_view::npos && !path.empty()) {
    long database = 0;
    if (!ParseNumber(path, 0, 2147483647, database)) return UrlError("path must be a database number (\"/0\")");
    endpoint.database = static_cast<int>(database);
  }
  return endpoint;
}

}  // namespace redis
