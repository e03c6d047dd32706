#pragma once
// A compact JSON writer that appends to a caller-owned string. It writes exactly the text the
// relay server and the desktop application expect: no white space, members in the order the
// caller writes them, strings escaped HTML-safely (<, >, & as \u003c, \u003e, \u0026), invalid
// UTF-8 bytes as \ufffd, bytes as padded standard Base64, null for absent values, and times in
// RFC 3339 with trailing fraction zeros dropped.
//
// The writer places commas itself: a value directly after Key() takes no comma; any other value,
// and any Key(), is preceded by one unless it is the first inside its object or array. It does
// not check that calls nest correctly; callers write well-formed sequences.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/value_types.h"
#include "support/error.h"

namespace common {

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out) : out_(out) {}

  void BeginObject();
  void EndObject();
  void BeginArray();
  void EndArray();
  // A member name; the next call writes its value.
  void Key(std::string_view name);

  void String(std::string_view text);
  void Int(std::int64_t value);
  void Bool(bool value);
  void Null();
  // A body as a Base64 string, or null when absent.
  void Bytes(const Body& body);
  // Raw bytes as a Base64 string (never null).
  void Bytes(std::string_view bytes);
  // A header map: names in byte order, each an array of strings or null; null when absent.
  void Headers(const common::Headers& headers);
  // A point in time as an RFC 3339 string. Fails, writing nothing, when the local year is outside
  // 0..9999 or the zone offset is 24 hours or more; the text written so far (a member name, say)
  // is then incomplete and the caller discards it.
  support::Error Time(const common::Time& time);
  // Already-encoded, compact JSON text of one value, written unchanged.
  void Raw(std::string_view json);

  // Ensures room for `bytes` more output without reallocating.
  void Reserve(std::size_t bytes);

 private:
  void BeforeValue();

  std::string& out_;
  bool needComma_ = false;
};

// The JSON string form of `text` (quotes included), appended to `out`.
void AppendJsonString(std::string& out, std::string_view text);
// Standard Base64 with "=" padding, appended to `out`.
void AppendBase64(std::string& out, std::string_view bytes);
// Length of the Base64 form of `size` bytes.
constexpr std::size_t Base64Length(std::size_t size) { return (size + 2) / 3 * 4; }
// The RFC 3339 form of `time` (no quotes), or an error when the year is outside 0..9999 or the
// zone offset is 24 hours or more.
support::Result<std::string> FormatTime(const Time& time);

}  // namespace common
