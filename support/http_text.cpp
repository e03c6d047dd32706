/*
 * Implements the character, name, list and path rules for HTTP text. The comparisons and the case
 * changes rest on one ASCII-only AsciiLower, so the process locale cannot alter a result.
 * Functions that return a string_view point into the caller's text, while those that return
 * strings make copies.
 */
#include "support/http_text.h"

#include <vector>

namespace support {

namespace {

char Upper(char c) noexcept { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool IsTokenChar(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

char AsciiLower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = AsciiLower(c);
  return out;
}

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  if (!IsToken(name)) return out;
  bool upper = true;
  for (char& c : out) {
    c = upper ? Upper(c) : AsciiLower(c);
    // Each hyphen arms the upper case for the next character, so "content-TYPE" becomes
    // "Content-Type".
    upper = c == '-';
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

bool StartsWithFold(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && EqualFold(text.substr(0, prefix.size()), prefix);
}

bool EndsWithFold(std::string_view text, std::string_view suffix) noexcept {
  // The size test must come first: with a longer suffix the subtraction would wrap around and
  // substr would throw out of a noexcept function.
  return text.size() >= suffix.size() && EqualFold(text.substr(text.size() - suffix.size()), suffix);
}

bool IsToken(std::string_view text) noexcept {
  if (text.empty()) return false;
  for (char c : text) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

bool IsValidFieldValue(std::string_view value) noexcept {
  for (char ch : value) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and fail
    // the test for control characters.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

std::string_view TrimSpace(std::string_view value) noexcept {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
  return value;
}

bool IsHopByHopHeader(std::string_view name) noexcept {
  constexpr std::string_view kHopByHop[] = {"connection", "keep-alive", "proxy-connection",
                                            "proxy-authenticate", "proxy-authorization", "te",
                                            "trailer", "transfer-encoding", "upgrade"};
  for (const std::string_view hop : kHopByHop)
    if (EqualFold(name, hop)) return true;
  return false;
}

std::vector<std::string> ListItems(const std::vector<std::string_view>& lines) {
  std::vector<std::string> items;
  for (std::string_view line : lines) {
    for (;;) {
      const std::size_t comma = line.find(',');
      // Without a comma, the length is npos and substr takes the rest of the line. An empty line
      // therefore gives one empty item, and "a," gives two.
      items.push_back(AsciiLower(TrimSpace(line.substr(0, comma))));
      if (comma == std::string_view::npos) break;
      line.remove_prefix(comma + 1);
    }
  }
  return items;
}

// Segments are kept as a stack that ".." pops, so "/a/b/../c/" becomes "/a/c/". The result starts
// with a slash even when the input does not: "a/b" gives "/a/b".
std::string CleanPath(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t pos = 0;
  // A position equal to the size is still handled, as an empty segment that is dropped; the step
  // past the end then stops the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      // With nothing left to pop, ".." is ignored, which keeps "/../a" at "/a".
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string clean;
  for (std::string_view segment : segments) clean.append("/").append(segment);
  if (clean.empty()) return "/";
  // Only a literal final slash counts: "/a/b/.." gives "/a", not "/a/".
  if (path.ends_with("/")) clean.push_back('/');
  return clean;
}

}  // namespace support
