#pragma once
// Header-name and header-value rules of HTTP/1.1 as the forwarder applies them.

#include <string>
#include <string_view>

#include "support/http_text.h"

namespace client::forwarder {

inline std::string CanonicalName(std::string_view name) { return support::CanonicalHeaderName(name); }
using support::EqualFold;
using support::IsToken;
using support::IsValidFieldValue;
using support::TrimSpace;

}  // namespace client::forwarder
