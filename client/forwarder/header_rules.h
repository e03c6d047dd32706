#pragma once
// Header-name and header-value rules of HTTP/1.1 as the forwarder applies them.

#include <string>
#include <string_view>

namespace client::forwarder {

// The canonical spelling of a header name: the first letter and every letter after a hyphen upper
// case, all other letters lower case. A name that is not a token is returned unchanged.
std::string CanonicalName(std::string_view name);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// A token (RFC 9110): one or more of the characters allowed in methods and header names.
bool IsToken(std::string_view text) noexcept;

// A header value that can go on a request line as it is: no control characters other than tab,
// so no CR or LF that could start a header or a request of its own.
bool IsValidFieldValue(std::string_view value) noexcept;

// The value without leading and trailing spaces and tabs.
std::string_view TrimSpace(std::string_view value) noexcept;

}  // namespace client::forwarder
