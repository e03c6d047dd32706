/*
 * Maps a request's method, target, Host and Origin values to a RouteDecision without doing any
 * I/O. RouteRequest first refuses foreign hosts and origins, then splits the target, decodes the
 * path, redirects if it is not clean, and finally compares it with the fixed routes. The order
 * matters: a refused caller learns nothing about paths, and the comparisons see only decoded text.
 * Apart from CONNECT, the method plays no part in the choice.
 */
#include "client/inspector/router.h"

#include <optional>

#include "support/http_text.h"

namespace client::inspector {
namespace {

constexpr std::string_view kEventsPath = "/api/events";
constexpr std::string_view kHealthPath = "/health";
constexpr std::string_view kInfoPath = "/api/info";
constexpr std::string_view kHarPath = "/api/har";
constexpr std::string_view kReplayPath = "/api/replay";

// Empty text is not a number, which makes "localhost:" an invalid host.
bool AllDigits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = support::AsciiLower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX sequences decoded; nullopt for a malformed one.
std::optional<std::string> PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    // Both digits must exist: "%4" has size 2 and fails at i = 0, while "%41" has size 3 and gives
    // 4 * 16 + 1 = 65, "A".
    if (i + 2 >= text.size()) return std::nullopt;
    int high = HexValue(text[i + 1]);
    int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 2;
  }
  return out;
}

// The path escaped for a Location header: unreserved characters and the sub-delimiters a path
// may carry stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 for bytes from 0x80 up; a signed char could
  // index before kDigits.
  for (unsigned char c : path) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// Both views point into the request's target and hold no copy.
struct SplitTarget {
  std::string_view path;
  std::string_view query;
  bool hasQuery = false;
};

// Origin form "/p?q" or absolute form "http://host/p?q"; anything else has no path.
SplitTarget SplitRequestTarget(std::string_view target) {
  if (target.empty() || target.front() != '/') {
    std::size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return {};
    std::size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view{} : target.substr(slash);
  }
  SplitTarget out;
  std::size_t question = target.find('?');
  out.path = target.substr(0, question);
  if (question != std::string_view::npos) {
    out.query = target.substr(question + 1);
    out.hasQuery = true;
  }
  return out;
}

}  // namespace

bool IsLoopbackHost(std::string_view hostAndPort) {
  std::string_view host = hostAndPort;
  std::string_view rest;
  if (!host.empty() && host.front() == '[') {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    rest = host.substr(close + 1);
    // For "[::1]:4040" the bracket closes at 4, so the host is "::1" and the rest ":4040".
    host = host.substr(1, close - 1);
    if (host != "::1") return false;
  } else {
    std::size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      rest = host.substr(colon);
      host = host.substr(0, colon);
    }
    constexpr std::string_view kSuffix = ".localhost";
    bool loopbackName =
        host == "127.0.0.1" || support::EqualFold(host, "localhost") ||
        (host.size() > kSuffix.size() && support::EndsWithFold(host, kSuffix));
    if (!loopbackName) return false;
  }
  // Whatever follows the host must be a colon and digits, so "[::1]x" fails; the port's range is
  // not checked.
  return rest.empty() || (rest.front() == ':' && AllDigits(rest.substr(1)));
}

bool IsAllowedOrigin(std::string_view origin) {
  if (support::EqualFold(origin, "null")) return false;
  std::size_t colon = origin.find(':');
  if (colon == std::string_view::npos) return true;
  std::string_view scheme = origin.substr(0, colon);
  if (!support::EqualFold(scheme, "http") && !support::EqualFold(scheme, "https")) return true;
  std::string_view rest = origin.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return false;
  rest.remove_prefix(2);
  return IsLoopbackHost(rest.substr(0, rest.find('/')));
}

RouteDecision RouteRequest(const RequestFacts& request) {
  // A page the user opens in a browser can reach a loopback port, directly or through DNS
  // rebinding; the stream carries every proxied request, credentials included.
  if (request.hosts.size() != 1 || !IsLoopbackHost(request.hosts.front())) {
    return {RouteKind::kForbidden, {}};
  }
  // A request without an Origin header passes, as an ordinary page navigation sends none.
  for (std::string_view origin : request.origins) {
    if (!IsAllowedOrigin(origin)) return {RouteKind::kForbidden, {}};
  }

  SplitTarget target = SplitRequestTarget(request.target);
  std::optional<std::string> path = PercentDecode(target.path);
  if (!path) return {RouteKind::kBadRequest, {}};

  // A CONNECT target names a host and port, not a path to clean.
  if (request.method != "CONNECT") {
    std::string clean = CleanPath(*path);
    // Compared after decoding: "/api/%65vents" is already clean and is served, while
    // "/api//events?x=1" redirects to "/api/events?x=1". Collapsing leading slashes also keeps
    // "//other.test/x" from becoming a Location on another host.
    if (clean != *path) {
      std::string location = EscapePath(clean);
      if (target.hasQuery && !target.query.empty()) {
        location.push_back('?');
        location.append(target.query);
      }
      return {RouteKind::kRedirect, std::move(location)};
    }
  }
  if (*path == kEventsPath) return {RouteKind::kEvents, {}};
  if (*path == kHealthPath) return {RouteKind::kHealth, {}};
  if (*path == kInfoPath) return {RouteKind::kInfo, {}};
  if (*path == kHarPath) return {RouteKind::kHar, {}};
  if (*path == kReplayPath) return {RouteKind::kReplay, {}};
  if (*path == "/") return {RouteKind::kPageFile, "index.html"};
  if (*path == "/inspector.js" || *path == "/inspector.css") return {RouteKind::kPageFile, path->substr(1)};
  return {RouteKind::kNotFound, {}};
}

}  // namespace client::inspector
