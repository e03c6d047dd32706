/*
 * Cuts a redirect target into scheme, authority and tail, and returns the tail only when the first
 * two name the upstream's own loopback origin.
 */
#include "client/forwarder/location.h"

#include "support/http_text.h"

namespace client::forwarder {

std::optional<std::string> UpstreamRelativeLocation(std::string_view location, std::string_view scheme, int port) {
  const std::string_view value = support::TrimSpace(location);
  const std::size_t colon = value.find("://");
  if (colon == std::string_view::npos || !support::EqualFold(value.substr(0, colon), scheme)) return std::nullopt;
  const std::string_view rest = value.substr(colon + 3);
  const std::size_t authorityEnd = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authorityEnd);
  const std::string_view tail = authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  std::string_view host = authority;
  std::string_view portText;
  // The last colon splits off the port. For "[::1]" this leaves the host "[:", which the host
  // check below refuses.
  if (const std::size_t sep = authority.rfind(':'); sep != std::string_view::npos) {
    host = authority.substr(0, sep);
    portText = authority.substr(sep + 1);
  }
  if (!support::EqualFold(host, "localhost") && host != "127.0.0.1") return std::nullopt;
  const int defaultPort = support::EqualFold(scheme, "https") ? 443 : 80;
  if (portText.empty()) {
    if (port != defaultPort) return std::nullopt;
  } else if (portText != std::to_string(port)) {
    return std::nullopt;
  }
  if (tail.empty()) return std::string("/");
  if (tail.front() != '/') return "/" + std::string(tail);
  // "//host" would leave the site in a browser: the path keeps a single leading slash.
  if (tail.starts_with("//")) return std::nullopt;
  return std::string(tail);
}

}  // namespace client::forwarder
