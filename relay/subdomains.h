#pragma once
// Subdomains: the names the relay hands out, the name a Host header selects, public URLs.

#include <cstdint>
#include <string>
#include <string_view>

namespace relay {

// A DNS label the relay hands out: 1 to 63 lower-case letters, digits and hyphens, neither
// starting nor ending with a hyphen.
bool isValidSubdomain(std::string_view name);

// Eight random lower-case letters and digits, always a valid subdomain.
std::string randomSubdomain();
// 16 random lower-case hexadecimal digits.
std::string randomId();

// The subdomain a Host header selects: its first label, lower-cased, when the host (port
// dropped) is exactly one label under `domain`; empty otherwise (the relay's own name, an
// address, a deeper name).
std::string subdomainOfHost(std::string_view host, std::string_view domain);

// "scheme://sub.domain" with ":port" unless the port is the scheme's default.
std::string publicUrl(bool tls, std::string_view subdomain, std::string_view domain, std::uint16_t port);

}  // namespace relay
