#pragma once
// HTTP text rules shared by the forwarder, the local server, the inspector and the relay.

#include <string>
#include <string_view>
#include <vector>

namespace support {

// The canonical spelling of a header name: the first letter and every letter after a hyphen
// upper case, all other letters lower case. A name that is not a token is returned unchanged.
std::string CanonicalHeaderName(std::string_view name);

// ASCII case folding; bytes other than A to Z are left as they are.
char AsciiLower(char c) noexcept;
std::string AsciiLower(std::string_view text);

// ASCII case-insensitive equality, and the same for a prefix or a suffix.
bool EqualFold(std::string_view a, std::string_view b) noexcept;
bool StartsWithFold(std::string_view text, std::string_view prefix) noexcept;
bool EndsWithFold(std::string_view text, std::string_view suffix) noexcept;

// One character of a token.
bool IsTokenChar(char c) noexcept;

// A token (RFC 9110): one or more of the characters allowed in methods and header names.
bool IsToken(std::string_view text) noexcept;

// A header value that can go on the wire as it is: no control characters other than tab, so no
// CR or LF that could start a header or a request of its own. Every part of the program judges
// values by this one rule; bytes from 0x80 up are left alone.
bool IsValidFieldValue(std::string_view value) noexcept;

// The headers that belong to one connection or one hop and are never passed on to the next one
// (any case): Connection, Keep-Alive, Proxy-Connection, Proxy-Authenticate, Proxy-Authorization,
// TE, Trailer, Transfer-Encoding and Upgrade. The names a Connection header lists are hop-by-hop
// as well; see ListItems.
bool IsHopByHopHeader(std::string_view name) noexcept;

// The items of comma-separated list lines (Connection, Transfer-Encoding), in order, each
// trimmed of spaces and tabs and lower-cased; empty items are kept, so "a,,b" gives three.
std::vector<std::string> ListItems(const std::vector<std::string_view>& lines);

// The value without leading and trailing spaces and tabs.
std::string_view TrimSpace(std::string_view value) noexcept;

// The clean form of a URL path: repeated slashes collapsed, "." and ".." segments resolved
// without ever climbing above the root, a trailing slash kept; "/" for an empty result.
std::string CleanPath(std::string_view path);

}  // namespace support
