#pragma once
// HTTP text rules shared by the forwarder, the local server, the inspector and the relay.

#include <string>
#include <string_view>

namespace support {

// The canonical spelling of a header name: the first letter and every letter after a hyphen
// upper case, all other letters lower case. A name that is not a token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b) noexcept;

// A token (RFC 9110): one or more of the characters allowed in methods and header names.
bool IsToken(std::string_view text) noexcept;

// A header value that can go on the wire as it is: no control characters other than tab, so no
// CR or LF that could start a header or a request of its own.
bool IsValidFieldValue(std::string_view value) noexcept;

// The value without leading and trailing spaces and tabs.
std::string_view TrimSpace(std::string_view value) noexcept;

// The clean form of a URL path: repeated slashes collapsed, "." and ".." segments resolved
// without ever climbing above the root, a trailing slash kept; "/" for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace support
