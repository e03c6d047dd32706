#include "relay/subdomains.h"

#include <array>

#include <arpa/inet.h>

#include <openssl/rand.h>

#include "support/http_text.h"

namespace relay {

namespace {

template <std::size_t N>
std::array<unsigned char, N> RandomBytes() {
  std::array<unsigned char, N> bytes{};
  // RAND_bytes only fails when the system has no entropy source at all; the process could not
  // have set up TLS either.
  if (RAND_bytes(bytes.data(), int(N)) != 1) std::abort();
  return bytes;
}

}  // namespace

bool IsValidSubdomain(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  if (name.front() == '-' || name.back() == '-') return false;
  for (const char c : name)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  return true;
}

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// RFC 3986 reg-name (an IPv4 address is one too): unreserved, sub-delims, pct-encoded.
bool IsRegName(std::string_view name) {
  constexpr std::string_view kOther = "-._~!$&'()*+,;=";
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) continue;
    if (kOther.find(c) != std::string_view::npos) continue;
    if (c == '%' && i + 2 < name.size() && IsHexDigit(name[i + 1]) && IsHexDigit(name[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

bool IsIpv6(std::string_view text) {
  if (text.empty() || text.size() > 45) return false;
  const std::string copy(text);
  in6_addr address{};
  return ::inet_pton(AF_INET6, copy.c_str(), &address) == 1;
}

}  // namespace

bool IsValidHostValue(std::string_view value) {
  std::string_view host = value;
  std::string_view port;
  bool hasPort = false;
  if (value.starts_with('[')) {
    const std::size_t close = value.find(']');
    if (close == std::string_view::npos || !IsIpv6(value.substr(1, close - 1))) return false;
    host = value.substr(0, close + 1);
    const std::string_view rest = value.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      hasPort = true;
      port = rest.substr(1);
    }
  } else {
    if (const std::size_t colon = value.find(':'); colon != std::string_view::npos) {
      host = value.substr(0, colon);
      hasPort = true;
      port = value.substr(colon + 1);
    }
    if (!IsRegName(host)) return false;
  }
  if (hasPort && (port.empty() || port.find_first_not_of("0123456789") != std::string_view::npos)) return false;
  return true;
}

std::string RandomSubdomain() {
  constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
  // 252 is the largest multiple of 36 below 256: rejecting the rest keeps the letters uniform.
  std::string name;
  while (name.size() < 8) {
    for (const unsigned char b : RandomBytes<16>()) {
      if (b >= 252 || name.size() == 8) continue;
      name.push_back(kAlphabet[b % kAlphabet.size()]);
    }
  }
  return name;
}

std::string RandomId() {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::string id;
  for (const unsigned char b : RandomBytes<8>()) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

std::string SubdomainOfHost(std::string_view host, std::string_view domain) {
  if (host.starts_with('[')) return {};  // an IPv6 literal never names a tunnel
  if (const std::size_t colon = host.rfind(':'); colon != std::string_view::npos) host = host.substr(0, colon);
  if (host.ends_with('.')) host.remove_suffix(1);
  if (domain.empty() || host.size() <= domain.size() + 1) return {};
  if (!support::EndsWithFold(host, domain) || host[host.size() - domain.size() - 1] != '.') return {};
  // Only a name exactly one label under the domain selects a tunnel: "evil.app.domain" names
  // none, so no one can answer for a deeper name in another tunnel's place.
  const std::string_view label = host.substr(0, host.size() - domain.size() - 1);
  if (label.find('.') != std::string_view::npos) return {};
  return support::AsciiLower(label);
}

std::string PublicUrl(bool tls, std::string_view subdomain, std::string_view domain, std::uint16_t port) {
  std::string url = tls ? "https://" : "http://";
  url.append(subdomain).append(".").append(domain);
  if (port != (tls ? 443 : 80)) url.append(":").append(std::to_string(port));
  return url;
}

}  // namespace relay
