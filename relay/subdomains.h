#pragma once
// Subdomains: the names the relay hands out, the name a Host header selects (and whether a Host
// value is one at all), public URLs.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// A DNS label the relay hands out: 1 to 63 lower-case letters, digits and hyphens, neither
// starting nor ending with a hyphen.
bool IsValidSubdomain(std::string_view name);

// Eight random lower-case letters and digits, always a valid subdomain.
std::string RandomSubdomain();
// 16 random lower-case hexadecimal digits.
std::string RandomId();

// Whether `value` is a host and an optional port, as a Host line or an absolute target's
// authority must be: a registered name or IPv4 address (letters, digits, "-._~", the URI
// sub-delimiters and %-escapes), or an IPv6 address in brackets, then ":digits" or nothing.
// Anything else ("a.b:1/x", "a b", "[::1", "a:b") could be read one way by the relay's routing
// and another by the app behind it.
bool IsValidHostValue(std::string_view value);

// The subdomain a Host header selects: its first label, lower-cased, when the host (port
// dropped) is exactly one label under `domain`; empty otherwise (the relay's own name, an
// address, a deeper name).
std::string SubdomainOfHost(std::string_view host, std::string_view domain);

// "scheme://sub.domain" with ":port" unless the port is the scheme's default.
std::string PublicUrl(bool tls, std::string_view subdomain, std::string_view domain, std::uint16_t port);

}  // namespace relay
