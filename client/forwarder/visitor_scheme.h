#pragma once
// How the visitor reached us, which the upstream is told in X-Forwarded-Proto. In local mode it
// is always HTTPS (the only server local mode runs). In tunnel mode it is what the relay saw:
// the relay writes X-Forwarded-Proto itself from the visitor's connection, after dropping any a
// visitor sent, so that header, and nothing the visitor sent, is read here.

#include <string_view>

#include "common/value_types.h"

namespace client::forwarder {

enum class VisitorScheme { kHttps, kHttp };

// "https" or "http".
std::string_view SchemeText(VisitorScheme scheme) noexcept;

// The scheme a relay reported: one X-Forwarded-Proto value (the name in any letter case) that is
// "http" or "https" in any letter case. Anything else (none, several, a list, another word) is
// taken as HTTPS: a relay is public on HTTPS in every ordinary deployment, it is what this
// client always said before relays told it, and an app that wrongly believes its visitor used
// plain HTTP may send it to plain HTTP.
VisitorScheme RelayedScheme(const common::HeaderMap& headers) noexcept;
VisitorScheme RelayedScheme(const common::Headers& headers) noexcept;

}  // namespace client::forwarder
