#pragma once
// The set of accepted tokens. Tokens are kept only as SHA-256 digests and compared in constant
// time, so neither the length nor the content of a stored token leaks through the time an
// answer takes.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "support/error.h"

namespace relay {

// A short name for a token in the log: the first 8 hex digits of its SHA-256, never the token.
std::string TokenFingerprint(std::string_view token);
// The whole SHA-256 of a token, as 32 raw bytes: what the relay keys its per-token counts by.
std::string TokenKey(std::string_view token);

class TokenSet {
 public:
  // Accepts every token; start-up announces this loudly.
  static TokenSet AnyToken();
  // One token a line; blank lines and lines starting with "#" are skipped, surrounding white
  // space is dropped.
  static TokenSet FromLines(std::string_view text);
  // Comma-separated, as in RELAY_TOKENS; surrounding white space is dropped.
  static TokenSet FromList(std::string_view text);
  static support::Result<TokenSet> FromFile(const std::string& path);

  bool AcceptsAny() const noexcept { return any_; }
  bool empty() const noexcept { return !any_ && digests_.empty(); }
  std::size_t size() const noexcept { return digests_.size(); }

  // True when the token is one of the set (always, for AnyToken). Compares against every
  // stored digest without stopping early.
  bool Accepts(std::string_view token) const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  void Add(std::string_view token);

  bool any_ = false;
  std::vector<Digest> digests_;
};

}  // namespace relay
