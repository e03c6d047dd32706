/*
 * Reduces the headers a relay passed on to one of two schemes: the map is scanned for a single
 * claim, and plain HTTP is the answer only when that lone claim, with surrounding space trimmed,
 * reads "http".
 */
#include "client/forwarder/visitor_scheme.h"

#include "support/http_text.h"

namespace client::forwarder {

std::string_view SchemeText(VisitorScheme scheme) noexcept {
  return scheme == VisitorScheme::kHttp ? "http" : "https";
}

VisitorScheme RelayedScheme(const common::HeaderMap& headers) noexcept {
  const std::string* only = nullptr;
  for (const auto& [name, values] : headers) {
    // A matching name with a null value list counts as no claim.
    if (!support::EqualFold(name, "X-Forwarded-Proto") || !values) continue;
    for (const std::string& value : *values) {
      if (only) return VisitorScheme::kHttps;  // more than one claim: none is believed
      only = &value;
    }
  }
  if (only && support::EqualFold(support::TrimSpace(*only), "http")) return VisitorScheme::kHttp;
  return VisitorScheme::kHttps;
}

VisitorScheme RelayedScheme(const common::Headers& headers) noexcept {
  return headers ? RelayedScheme(*headers) : VisitorScheme::kHttps;
}

}  // namespace client::forwarder
