#pragma once
// A pull reader over one JSON text, for the typed decoders of the protocol records. It reads the
// text in one pass and never recurses: values it skips are walked with an explicit stack whose
// depth is bounded, so hostile nesting cannot exhaust the call stack.
//
// The first syntax error sticks: once failed(), every operation returns false at once, and the
// caller discards whatever it filled (invalid JSON fills nothing).

#include <cstddef>
#include <string>
#include <string_view>

#include "support/error.h"

namespace common::detail {

// Deepest nesting of arrays and objects accepted inside one text.
inline constexpr std::size_t kMaxJsonDepth = 10000;

enum class JsonKind { kObject, kArray, kString, kNumber, kBool, kNull, kInvalid };

// "object", "array", "string", "number", "bool" or "null", for error messages.
const char* JsonKindName(JsonKind kind);

class JsonReader {
 public:
  explicit JsonReader(std::string_view text) : text_(text) {}

  bool Failed() const { return static_cast<bool>(syntax_); }
  const support::Error& SyntaxError() const { return syntax_; }

  // The kind of the next value, white space skipped; kInvalid (and failed()) when there is none.
  JsonKind Peek();

  // Object members: EnterObject() after Peek() gave kObject, then NextMember() until it returns
  // false; after each true the member's value must be consumed. `first` starts true per object.
  void EnterObject();
  bool NextMember(bool& first, std::string& key);
  // Array elements likewise; after each true the element must be consumed.
  void EnterArray();
  bool NextElement(bool& first);

  // A string decoded: escapes resolved, surrogate pairs joined, invalid UTF-8 and lone
  // surrogates as U+FFFD.
  bool ReadString(std::string& out);
  // A string's validated text between the quotes, unchanged; `escaped` is true when it holds a
  // backslash escape.
  bool ReadRawString(std::string_view& raw, bool& escaped);
  // A number's text, validated against the JSON grammar.
  bool ReadNumber(std::string_view& text);
  bool ReadBool(bool& value);
  bool ReadNull();
  // Skips one value of any kind; `text`, when given, receives its exact text.
  bool SkipValue(std::string_view* text = nullptr);
  // Only white space may follow the value read last.
  bool Finish();

 private:
  void SkipSpace();
  bool Fail(std::string_view what);
  bool Expect(char c, std::string_view what);
  bool SkipString();
  bool SkipNumber();
  bool SkipLiteral(std::string_view word);
  bool SkipScalar();

  std::string_view text_;
  std::size_t pos_ = 0;
  support::Error syntax_;
};

// Resolves the escapes of a string's validated raw text (see ReadRawString) into UTF-8.
void DecodeStringContent(std::string_view raw, std::string& out);

}  // namespace common::detail
