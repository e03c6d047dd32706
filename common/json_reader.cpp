/*
 * Walks JSON text with a single cursor, pos_, which moves forward as the caller asks for values,
 * without building a tree. A caller peeks at the kind, enters an object or array, steps through it
 * with the Next methods, and reads or skips each value before the next step; Finish then checks
 * that nothing is left over. The first syntax error is kept in syntax_, after which the reading
 * methods return false without moving, so a caller may check for failure once at the end. Strings
 * are handled in two passes: the scan validates the escapes, and the decoder relies on that.
 */
#include "common/json_reader.h"

#include "common/json_scan.h"
#include "support/utf8.h"

namespace common::detail {
namespace {

inline bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The four hex digits after "\u" at raw[pos]; raw is validated, so they are present.
char32_t Hex4(std::string_view raw, std::size_t pos) {
  char32_t v = 0;
  // Each digit shifts in four bits: "20AC" gives 0x2, 0x20, 0x20A, 0x20AC. An unvalidated -1 would
  // set all the bits of v.
  for (std::size_t i = 0; i < 4; ++i) v = v << 4 | static_cast<char32_t>(HexValue(raw[pos + i]));
  return v;
}

std::string Describe(std::string_view text, std::size_t pos) {
  if (pos >= text.size()) return "unexpected end of input";
  // Unsigned, so that a byte from 0x80 up gives a kHex index of 8 to 15 and not a negative one.
  const auto c = static_cast<unsigned char>(text[pos]);
  std::string s = "invalid character ";
  if (c >= 0x20 && c < 0x7F) {
    s += '\'';
    s += static_cast<char>(c);
    s += '\'';
  } else {
    constexpr char kHex[] = "0123456789abcdef";
    s += "0x";
    s += kHex[c >> 4];
    s += kHex[c & 0xF];
  }
  return s;
}

}  // namespace

const char* JsonKindName(JsonKind kind) {
  switch (kind) {
    case JsonKind::kObject: return "object";
    case JsonKind::kArray: return "array";
    case JsonKind::kString: return "string";
    case JsonKind::kNumber: return "number";
    case JsonKind::kBool: return "bool";
    case JsonKind::kNull: return "null";
    case JsonKind::kInvalid: break;
  }
  return "invalid value";
}

void JsonReader::SkipSpace() {
  while (pos_ < text_.size() && IsSpace(text_[pos_])) ++pos_;
}

// Records an error at pos_, so callers leave the cursor on the offending byte first. Only the
// first error is stored, since later ones are mere consequences. The result is false so that
// callers can return it directly. For "[1 x]" the message is: json: invalid character 'x' at
// offset 3 after array element.
bool JsonReader::Fail(std::string_view what) {
  if (!syntax_) {
    std::string message = "json: ";
    message += Describe(text_, pos_);
    message += " at offset ";
    message += std::to_string(pos_);
    if (!what.empty()) {
      message += " ";
      message += what;
    }
    syntax_ = support::Error(std::move(message));
  }
  return false;
}

bool JsonReader::Expect(char c, std::string_view what) {
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    ++pos_;
    return true;
  }
  return Fail(what);
}

// Judges by the first byte alone and consumes nothing but white space, so "txt" is reported as a
// bool and fails only when it is read.
JsonKind JsonReader::Peek() {
  if (Failed()) return JsonKind::kInvalid;
  SkipSpace();
  if (pos_ >= text_.size()) {
    Fail("looking for beginning of value");
    return JsonKind::kInvalid;
  }
  switch (text_[pos_]) {
    case '{': return JsonKind::kObject;
    case '[': return JsonKind::kArray;
    case '"': return JsonKind::kString;
    case 't':
    case 'f': return JsonKind::kBool;
    case 'n': return JsonKind::kNull;
    default:
      if (text_[pos_] == '-' || IsDigit(text_[pos_])) return JsonKind::kNumber;
      Fail("looking for beginning of value");
      return JsonKind::kInvalid;
  }
}

void JsonReader::EnterObject() {
  if (!Failed()) Expect('{', "looking for beginning of object");
}

// The caller starts with first set to true and must consume the value after each true result.
// False means either the closing brace or an error; only the failure state tells them apart.
bool JsonReader::NextMember(bool& first, std::string& key) {
  if (Failed()) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    ++pos_;
    return false;
  }
  // The brace is tested before the comma, so in {"a":1,} the comma is accepted here and the key
  // check below then fails on the brace.
  if (!first && !Expect(',', "after object member")) return false;
  first = false;
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("looking for beginning of object key");
  if (!ReadString(key)) return false;
  return Expect(':', "after object key");
}

void JsonReader::EnterArray() {
  if (!Failed()) Expect('[', "looking for beginning of array");
}

// Same protocol as NextMember. For "[1,]" it returns true after the comma, and the error appears
// when the caller reads the missing element.
bool JsonReader::NextElement(bool& first) {
  if (Failed()) return false;
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == ']') {
    ++pos_;
    return false;
  }
  if (!first && !Expect(',', "after array element")) return false;
  first = false;
  return true;
}

// On success raw is a view into the text between the quotes, with escapes checked but not decoded,
// so it lives no longer than that text. Surrogate pairing and UTF-8 are left to
// DecodeStringContent.
bool JsonReader::ReadRawString(std::string_view& raw, bool& escaped) {
  if (Failed()) return false;
  SkipSpace();
  const std::size_t start = pos_ + 1;
  escaped = false;
  if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("looking for beginning of string");
  ++pos_;
  const char* p = text_.data();
  const std::size_t n = text_.size();
  for (;;) {
    pos_ += ScanStringSkip(p + pos_, n - pos_);
    if (pos_ >= n) return Fail("in string literal");
    const char c = p[pos_];
    if (c == '"') break;
    if (c != '\\') return Fail("in string literal");  // raw control character
    escaped = true;
    ++pos_;
    if (pos_ >= n) return Fail("in string escape code");
    switch (p[pos_]) {
      case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
        ++pos_;
        break;
      case 'u':
        ++pos_;
        // Moving pos_ along with the digits makes a failure point at the exact bad digit.
        for (int i = 0; i < 4; ++i, ++pos_) {
          if (pos_ >= n || HexValue(p[pos_]) < 0) return Fail("in \\u hexadecimal character escape");
        }
        break;
      default:
        return Fail("in string escape code");
    }
  }
  raw = text_.substr(start, pos_ - start);
  ++pos_;  // closing quote
  return true;
}

void DecodeStringContent(std::string_view raw, std::string& out) {
  out.clear();
  out.reserve(raw.size());
  const char* p = raw.data();
  const std::size_t n = raw.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t plain = ScanStringDecode(p + i, n - i);
    out.append(p + i, plain);
    i += plain;
    if (i >= n) break;
    if (p[i] != '\\') {
      // Non-ASCII: keep valid sequences, replace each invalid byte.
      const support::DecodedRune rune = support::DecodeRune(raw, i);
      if (rune.valid) {
        out.append(p + i, rune.size);
      } else {
        support::AppendRune(out, support::kReplacementChar);
      }
      i += rune.size;
      continue;
    }
    const char kind = p[i + 1];
    i += 2;
    switch (kind) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        char32_t rune = Hex4(raw, i);
        i += 4;
        if (rune >= 0xD800 && rune <= 0xDBFF) {
          // A high surrogate joins only with a directly following \u low surrogate; otherwise
          // it stands alone and the next escape is read on its own.
          if (i + 6 <= n && p[i] == '\\' && p[i + 1] == 'u') {
            const char32_t low = Hex4(raw, i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
              // Each surrogate carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200
              // = 0x1F600.
              rune = 0x10000 + ((rune - 0xD800) << 10) + (low - 0xDC00);
              i += 6;
            } else {
              rune = support::kReplacementChar;
            }
          } else {
            rune = support::kReplacementChar;
          }
        }
        support::AppendRune(out, rune);  // a lone low surrogate becomes U+FFFD here
        break;
      }
      default: out.push_back(kind); break;  // " \ /
    }
  }
}

// A failed read leaves out untouched, as decoding starts only after the whole string has been
// scanned.
bool JsonReader::ReadString(std::string& out) {
  std::string_view raw;
  bool escaped = false;
  if (!ReadRawString(raw, escaped)) return false;
  DecodeStringContent(raw, out);
  return true;
}

// Expects pos_ on the first character, as it skips no white space.
bool JsonReader::SkipNumber() {
  const char* p = text_.data();
  const std::size_t n = text_.size();
  if (pos_ < n && p[pos_] == '-') ++pos_;
  if (pos_ >= n || !IsDigit(p[pos_])) return Fail("in numeric literal");
  // A leading zero ends the integer part, so "012" yields 0 and leaves "12" for the next step to
  // reject.
  if (p[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < n && IsDigit(p[pos_])) ++pos_;
  }
  if (pos_ < n && p[pos_] == '.') {
    ++pos_;
    if (pos_ >= n || !IsDigit(p[pos_])) return Fail("after decimal point in numeric literal");
    while (pos_ < n && IsDigit(p[pos_])) ++pos_;
  }
  if (pos_ < n && (p[pos_] == 'e' || p[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (p[pos_] == '+' || p[pos_] == '-')) ++pos_;
    if (pos_ >= n || !IsDigit(p[pos_])) return Fail("in exponent of numeric literal");
    while (pos_ < n && IsDigit(p[pos_])) ++pos_;
  }
  return true;
}

// Hands back the literal's text unconverted, so range and precision are up to the caller.
bool JsonReader::ReadNumber(std::string_view& text) {
  if (Failed()) return false;
  SkipSpace();
  const std::size_t start = pos_;
  if (!SkipNumber()) return false;
  text = text_.substr(start, pos_ - start);
  return true;
}

// Advances byte by byte so that "trux" fails at its x. What follows the word is not examined here.
bool JsonReader::SkipLiteral(std::string_view word) {
  for (char c : word) {
    if (pos_ >= text_.size() || text_[pos_] != c) return Fail("in literal");
    ++pos_;
  }
  return true;
}

bool JsonReader::ReadBool(bool& value) {
  if (Failed()) return false;
  SkipSpace();
  // Whatever does not start with t is matched against "false", so a value of another kind fails at
  // its first byte.
  value = pos_ < text_.size() && text_[pos_] == 't';
  return SkipLiteral(value ? "true" : "false");
}

bool JsonReader::ReadNull() {
  if (Failed()) return false;
  SkipSpace();
  return SkipLiteral("null");
}

bool JsonReader::SkipString() {
  std::string_view raw;
  bool escaped = false;
  return ReadRawString(raw, escaped);
}

// Peek has already moved past white space, which SkipNumber and SkipLiteral depend on. An invalid
// start has been recorded by Peek, and SkipValue takes containers itself.
bool JsonReader::SkipScalar() {
  switch (Peek()) {
    case JsonKind::kString: return SkipString();
    case JsonKind::kNumber: return SkipNumber();
    case JsonKind::kBool: return SkipLiteral(text_[pos_] == 't' ? "true" : "false");
    case JsonKind::kNull: return SkipLiteral("null");
    default: return false;
  }
}

// Keeps open containers in a string instead of recursing, so nesting does not consume call stack.
// If text is not null, it receives the value's exact source text, without surrounding white space,
// on success only.
bool JsonReader::SkipValue(std::string_view* text) {
  if (Failed()) return false;
  SkipSpace();
  const std::size_t start = pos_;
  // Open containers, innermost last: '{' or '['.
  std::string open;
  for (;;) {
    // Here a value is expected.
    SkipSpace();
    if (pos_ < text_.size() && (text_[pos_] == '{' || text_[pos_] == '[')) {
      // Checked before the push, so at most kMaxJsonDepth containers are open at once.
      if (open.size() >= kMaxJsonDepth) return Fail("exceeding the maximum nesting depth");
      const char c = text_[pos_++];
      open.push_back(c);
      SkipSpace();
      if (c == '{') {
        // An empty container is already a finished value, so it is popped and falls through to the
        // loop below; otherwise the outer loop goes on to the first value inside.
        if (pos_ < text_.size() && text_[pos_] == '}') {
          ++pos_;
          open.pop_back();
        } else {
          if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("looking for beginning of object key");
          if (!SkipString() || !Expect(':', "after object key")) return false;
          continue;
        }
      } else {
        if (pos_ < text_.size() && text_[pos_] == ']') {
          ++pos_;
          open.pop_back();
        } else {
          continue;
        }
      }
    } else if (!SkipScalar()) {
      return false;
    }
    // A value has ended: close containers or move to the next member or element.
    for (;;) {
      // One value can end several containers: in {"a":[1]} the 1 is followed by two pops before
      // the stack is empty and the method returns.
      if (open.empty()) {
        if (text) *text = text_.substr(start, pos_ - start);
        return true;
      }
      SkipSpace();
      // With no extra text the message just reports the unexpected end of input and its offset.
      if (pos_ >= text_.size()) return Fail("");
      const char c = text_[pos_];
      if (open.back() == '{') {
        if (c == '}') {
          ++pos_;
          open.pop_back();
          continue;
        }
        if (c != ',') return Fail("after object member");
        ++pos_;
        SkipSpace();
        if (pos_ >= text_.size() || text_[pos_] != '"') return Fail("looking for beginning of object key");
        if (!SkipString() || !Expect(':', "after object key")) return false;
        // Leaves the inner loop only, so the outer one reads the value after the colon.
        break;
      }
      if (c == ']') {
        ++pos_;
        open.pop_back();
        continue;
      }
      if (c != ',') return Fail("after array element");
      ++pos_;
      break;
    }
  }
}

// Call after the top-level value; without it, trailing text such as the second value in "1 2"
// would go unnoticed.
bool JsonReader::Finish() {
  if (Failed()) return false;
  SkipSpace();
  if (pos_ != text_.size()) return Fail("after top-level value");
  return true;
}

}  // namespace common::detail
