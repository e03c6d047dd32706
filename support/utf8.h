#pragma once
// UTF-8 decoding with the usual recovery rule: a byte that does not start a valid, shortest-form
// sequence of a scalar value decodes as U+FFFD with width 1.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace support {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;     // kReplacementChar for an invalid byte
  std::size_t size;  // bytes consumed, 1 to 4; 1 for an invalid byte
  bool valid;        // false when the byte at the position is not valid UTF-8
};

// Decodes the rune starting at text[pos]; pos must be < text.size().
DecodedRune DecodeRune(std::string_view text, std::size_t pos) noexcept;

// Appends the UTF-8 form of a scalar value (surrogates and values above U+10FFFF become U+FFFD).
void AppendRune(std::string& out, char32_t rune);

// Number of code points; each invalid byte counts as one.
std::size_t CharCount(std::string_view text) noexcept;

}  // namespace support
