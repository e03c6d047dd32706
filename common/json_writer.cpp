/*
 * Turns values into compact JSON text appended to a string the caller owns. One flag, needComma_,
 * carries the writer's state between calls: whether the next value or key needs a comma before it.
 * Opening a container and writing a key clear the flag; finishing a value or closing a container
 * sets it. The free functions produce strings, Base64 and times without knowing of the flag, so
 * the methods that use them settle the comma first.
 */
#include "common/json_writer.h"

#include <charconv>

#include "common/base64.h"
#include "common/json_scan.h"
#include "common/rfc3339.h"
#include "support/utf8.h"

namespace common {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out.append("\\\""); return;
    case '\\': out.append("\\\\"); return;
    case '\b': out.append("\\b"); return;
    case '\f': out.append("\\f"); return;
    case '\n': out.append("\\n"); return;
    case '\r': out.append("\\r"); return;
    case '\t': out.append("\\t"); return;
    default: {
      // Other control characters and <, >, &: \u00xx with lower-case digits.
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// Meant for use after FormatRfc3339() has returned 0: an offset within 24 hours (86400 seconds)
// leaves the year as the reported cause.
support::Error TimeRangeError(const Time& time) {
  if (time.offsetSeconds <= -86400 || time.offsetSeconds >= 86400) {
    return support::Error("json: time zone offset outside of range (-24h, 24h)");
  }
  return support::Error("json: time year outside of range [0,9999]");
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view text) {
  // A lower bound, exact when nothing is escaped; escapes make the string grow further.
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* p = text.data();
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const std::size_t plain = detail::ScanWritePlain(p + i, n - i);
    out.append(p + i, plain);
    i += plain;
    if (i >= n) break;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      AppendEscapedByte(out, c);
      ++i;
      continue;
    }
    // Valid sequences are copied as they stand, except U+2028 and U+2029, which JavaScript counts
    // as line terminators.
    const support::DecodedRune rune = support::DecodeRune(text, i);
    if (!rune.valid) {
      out.append("\\ufffd");
    } else if (rune.rune == 0x2028) {
      out.append("\\u2028");
    } else if (rune.rune == 0x2029) {
      out.append("\\u2029");
    } else {
      out.append(p + i, rune.size);
    }
    i += rune.size;
  }
  out.push_back('"');
}

void AppendBase64(std::string& out, std::string_view bytes) {
  const std::size_t start = out.size();
  out.resize(start + Base64Length(bytes.size()));
  // The pointer is taken after resize(), which may move the buffer. Four input bytes need (4 + 2)
  // / 3 * 4 = 8 characters.
  detail::EncodeBase64To(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                         out.data() + start);
}

support::Result<std::string> FormatTime(const Time& time) {
  char buf[detail::kMaxRfc3339Length];
  const std::size_t n = detail::FormatRfc3339(time, buf);
  if (n == 0) return TimeRangeError(time);
  return std::string(buf, n);
}

// In {"a":1,"b":2} BeginObject() clears the flag, so the first Key() writes no comma; Int() sets
// it again, so the second Key() does.
void JsonWriter::BeforeValue() {
  if (needComma_) out_.push_back(',');
  needComma_ = true;
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_.push_back('{');
  needComma_ = false;
}

void JsonWriter::EndObject() {
  out_.push_back('}');
  needComma_ = true;
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_.push_back('[');
  needComma_ = false;
}

void JsonWriter::EndArray() {
  out_.push_back(']');
  needComma_ = true;
}

void JsonWriter::Key(std::string_view name) {
  if (needComma_) out_.push_back(',');
  AppendJsonString(out_, name);
  out_.push_back(':');
  needComma_ = false;
}

void JsonWriter::String(std::string_view text) {
  BeforeValue();
  AppendJsonString(out_, text);
}

void JsonWriter::Int(std::int64_t value) {
  BeforeValue();
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out_.append(buf, result.ptr);
}

void JsonWriter::Bool(bool value) {
  BeforeValue();
  out_.append(value ? "true" : "false");
}

void JsonWriter::Null() {
  BeforeValue();
  out_.append("null");
}

void JsonWriter::Bytes(const Body& body) {
  if (!body) {
    Null();
    return;
  }
  Bytes(std::string_view(*body));
}

void JsonWriter::Bytes(std::string_view bytes) {
  BeforeValue();
  out_.reserve(out_.size() + Base64Length(bytes.size()) + 2);
  out_.push_back('"');
  AppendBase64(out_, bytes);
  out_.push_back('"');
}

void JsonWriter::Headers(const common::Headers& headers) {
  if (!headers) {
    Null();
    return;
  }
  BeginObject();
  // std::map keeps names in byte order, which is the order the text needs.
  for (const auto& [name, values] : *headers) {
    Key(name);
    // An absent list becomes null, while an empty one becomes [].
    if (!values) {
      Null();
      continue;
    }
    BeginArray();
    for (const auto& value : *values) String(value);
    EndArray();
  }
  EndObject();
}

support::Error JsonWriter::Time(const common::Time& time) {
  char buf[detail::kMaxRfc3339Length + 2];
  // Formatting starts at buf + 1 to leave room for the opening quote; a time of 20 characters
  // makes 22 with both quotes.
  const std::size_t n = detail::FormatRfc3339(time, buf + 1);
  if (n == 0) return TimeRangeError(time);
  // Comes after the range check, so that a time that fails adds not even a comma.
  BeforeValue();
  buf[0] = '"';
  buf[n + 1] = '"';
  out_.append(buf, n + 2);
  return {};
}

// The text is not checked: anything but one complete value would spoil the output around it.
void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_.append(json);
}

void JsonWriter::Reserve(std::size_t bytes) { out_.reserve(out_.size() + bytes); }

}  // namespace common
