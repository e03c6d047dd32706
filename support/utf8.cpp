/*
 * Turns UTF-8 bytes into code points and back, with no error path: bad input becomes U+FFFD and
 * the caller carries on. CharCount walks the text by the widths DecodeRune returns, so the two
 * agree on where a character starts. No width is 0, which is what makes such a walk end.
 */
#include "support/utf8.h"

namespace support {

DecodedRune DecodeRune(std::string_view text, std::size_t pos) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const std::size_t n = text.size() - pos;
  const unsigned char b0 = s[0];
  if (b0 < 0x80) return {b0, 1, true};
  // Width 1 even after a good lead byte, so the bytes behind it are examined again: E2 82 41 gives
  // two replacements, then 'A'.
  constexpr DecodedRune kBad{kReplacementChar, 1, false};
  // The bound is tested before the byte is read, so a sequence cut short by the end of the text is
  // invalid.
  auto cont = [&](std::size_t i) { return i < n && (s[i] & 0xC0) == 0x80; };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {char32_t((b0 & 0x1F) << 6 | (s[1] & 0x3F)), 2, true};
  }
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    if (b0 == 0xE0 && s[1] < 0xA0) return kBad;   // overlong
    if (b0 == 0xED && s[1] >= 0xA0) return kBad;  // surrogate
    return {char32_t((b0 & 0x0F) << 12 | (s[1] & 0x3F) << 6 | (s[2] & 0x3F)), 3, true};
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    if (b0 == 0xF0 && s[1] < 0x90) return kBad;   // overlong
    if (b0 == 0xF4 && s[1] >= 0x90) return kBad;  // above U+10FFFF
    return {char32_t((b0 & 0x07) << 18 | (s[1] & 0x3F) << 12 | (s[2] & 0x3F) << 6 | (s[3] & 0x3F)), 4,
            true};
  }
  return kBad;
}

void AppendRune(std::string& out, char32_t r) {
  // Done before the width is chosen, so a surrogate is written as the three bytes EF BF BD.
  if ((r >= 0xD800 && r <= 0xDFFF) || r > 0x10FFFF) r = kReplacementChar;
  if (r < 0x80) {
    out.push_back(char(r));
  } else if (r < 0x800) {
    out.push_back(char(0xC0 | (r >> 6)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(char(0xE0 | (r >> 12)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  } else {
    out.push_back(char(0xF0 | (r >> 18)));
    out.push_back(char(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(char(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(char(0x80 | (r & 0x3F)));
  }
}

std::size_t CharCount(std::string_view text) noexcept {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); ++count) {
    const auto c = static_cast<unsigned char>(text[i]);
    i += c < 0x80 ? 1 : DecodeRune(text, i).size;
  }
  return count;
}

}  // namespace support
