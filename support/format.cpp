/*
 * Turns values into text for messages and the console. Quote decodes its input one character at a
 * time and copies or escapes each, while the padding functions measure the text and fill it up
 * with spaces. The functions keep no state between calls.
 */
#include "support/format.h"

#include <cstdio>

#include "support/utf8.h"

namespace support {

namespace {

// Characters shown as they are by Quote: every letter, mark, number, punctuation or symbol.
// Approximated by excluding the control, format, separator and private/unassigned ranges a
// terminal would not show faithfully.
bool IsPrintable(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls, no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x1680 || (r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F)) return false;
  if ((r >= 0x205F && r <= 0x206F) || r == 0x3000 || r == 0xFEFF) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF)
    return false;
  if (r >= 0xF0000) return false;  // private use planes
  return true;
}

// The digits are zero-padded to a fixed count, so the escape's end is clear whatever follows. The
// longest use, "\U" with eight digits, takes 11 of the 16 bytes including the terminator.
void AppendHex(std::string& out, const char* prefix, unsigned long value, int digits) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%s%0*lx", prefix, digits, value);
  out += buf;
}

}  // namespace

std::string Quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < text.size();) {
    const DecodedRune d = DecodeRune(text, i);
    if (!d.valid) {
      AppendHex(out, "\\x", static_cast<unsigned char>(text[i]), 2);
      // Only one byte is skipped, so decoding resumes at the very next one and a valid character
      // after a broken byte is kept.
      i += 1;
      continue;
    }
    const char32_t r = d.rune;
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (IsPrintable(r)) {
          // The original bytes are copied, which saves encoding the character again.
          out.append(text.substr(i, d.size));
        } else if (r < 0x80) {
          AppendHex(out, "\\x", r, 2);
        } else if (r < 0x10000) {
          AppendHex(out, "\\u", r, 4);
        } else {
          AppendHex(out, "\\U", r, 8);
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

void AppendPadRight(std::string& out, std::string_view text, std::size_t width) {
  out.append(text);
  // Only the new text counts towards the width, not what out already holds.
  const std::size_t count = CharCount(text);
  if (count < width) out.append(width - count, ' ');
}

std::string PadRight(std::string_view text, std::size_t width) {
  std::string out;
  AppendPadRight(out, text, width);
  return out;
}

std::string PadInt(std::int64_t value, std::size_t width) {
  std::string digits = std::to_string(value);
  // The sign takes a column too: -5 in width 4 becomes two spaces and "-5".
  if (digits.size() < width) digits.insert(0, width - digits.size(), ' ');
  return digits;
}

std::string FormatId(std::uintptr_t id) {
  // Room for "0x", two digits per byte and the terminator: 19 characters when a pointer has 8
  // bytes.
  char buf[2 + 2 * sizeof(std::uintptr_t) + 1];
  std::snprintf(buf, sizeof buf, "0x%jx", static_cast<std::uintmax_t>(id));
  return buf;
}

}  // namespace support
