/*
 * Converts the protocol records to and from JSON. For encoding, each record's member writer is
 * passed to EncodeEnvelope(), which sets the payload directly into the surrounding text. Decoding
 * a message takes two steps: DecodeView() or Decode() extracts the type and keeps the payload as
 * raw text, which then goes to the DecodePayload() overload for that type. The decoders give
 * DecodeRecord() a name table and a callback, and it runs the reader loop. Syntax errors stay in
 * the reader and empty the record; type errors collect in FirstError and leave the other fields
 * filled.
 */
#include "common/messages.h"

#include <array>
#include <charconv>

#include "common/base64.h"
#include "common/inspector_event.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/rfc3339.h"
#include "support/utf8.h"

namespace common {
namespace {

using detail::JsonKind;
using detail::JsonReader;

// ---- Encoding -------------------------------------------------------------------------------

std::size_t HeadersSizeHint(const common::Headers& headers) {
  // The 4 is the length of null. Below, 2 counts the braces, 6 a name's quotes, colon, brackets
  // and comma, and 3 a value's quotes and comma. {"A":["b"]} is thus estimated at 2 + 7 + 4 = 13
  // bytes for 11 real ones. A low estimate, as when values need escapes, costs a reallocation but
  // does no harm to the text.
  if (!headers) return 4;
  std::size_t n = 2;
  for (const auto& [name, values] : *headers) {
    n += name.size() + 6;
    if (values) {
      for (const auto& v : *values) n += v.size() + 3;
    }
  }
  return n;
}

// The 2 counts the quotes around the Base64 text, the 4 the word null.
std::size_t BodySizeHint(const Body& body) { return body ? Base64Length(body->size()) + 2 : 4; }

// Writes the envelope around a payload written in place, so that large payloads are never
// copied: the text is the same as embedding the payload's own compact encoding.
template <class WritePayload>
support::Result<std::string> EncodeEnvelope(std::string_view type, std::size_t payloadHint,
                                            WritePayload&& writePayload) {
  std::string out;
  JsonWriter w(out);
  // The envelope's fixed text, {"type":"","payload":}, is 22 bytes, so 32 covers it with some to
  // spare.
  w.Reserve(32 + type.size() + payloadHint);
  w.BeginObject();
  w.Key("type");
  w.String(type);
  w.Key("payload");
  // An error leaves the envelope half written; returning here drops that text, so a caller gets
  // either a complete message or the error.
  if (support::Error err = writePayload(w)) return err;
  w.EndObject();
  return out;
}

// ---- Decoding -------------------------------------------------------------------------------

// Simple case folding restricted to what can equal an ASCII character: ASCII letters fold to
// lower case, and U+212A KELVIN SIGN and U+017F LATIN SMALL LETTER LONG S fold to 'k' and 's'.
// No other code point folds to ASCII, so this is exact for the ASCII field names of the records.
char32_t FoldToAscii(char32_t r) {
  if (r >= 'A' && r <= 'Z') return r + ('a' - 'A');
  if (r == 0x212A) return 'k';
  if (r == 0x017F) return 's';
  return r;
}

// Walks the key rune by rune and the field byte by byte, which relies on the field name being
// ASCII. The lengths can't be compared up front: "token" spelled with a KELVIN SIGN takes 7 bytes,
// yet matches the 5-byte field.
bool EqualFold(std::string_view key, std::string_view field) {
  std::size_t i = 0;
  for (char f : field) {
    if (i >= key.size()) return false;
    const support::DecodedRune rune = support::DecodeRune(key, i);
    if (FoldToAscii(rune.rune) != FoldToAscii(static_cast<unsigned char>(f))) return false;
    i += rune.size;
  }
  // The key must be used up as well: "tokens" agrees with "token" on five letters but stops at i =
  // 5 of 6.
  return i == key.size();
}

// The field a member name selects: an exact match first, then one without regard to case.
template <std::size_t N>
int MatchField(std::string_view key, const std::array<std::string_view, N>& names) {
  // The exact pass covers the whole table before any folding starts, so an exact match on a later
  // name wins over a case-insensitive match on an earlier one. Both passes return the position in
  // the table, which the decoders' callbacks use to choose a field; -1 marks an unknown name.
  for (std::size_t i = 0; i < N; ++i) {
    if (key == names[i]) return static_cast<int>(i);
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (EqualFold(key, names[i])) return static_cast<int>(i);
  }
  return -1;
}

// The first error of one decoding; later ones are dropped.
class FirstError {
 public:
  void Add(support::Error err) {
    // An empty error is ignored, so it can't take the place of a real one that comes later.
    if (!first_ && err) first_ = std::move(err);
  }
  void TypeMismatch(JsonKind kind, std::string_view field, std::string_view expected) {
    // Checked first to spare building a message that would be dropped. A number given for "token"
    // reads: json: cannot decode number into field "token" of type string.
    if (first_) return;
    std::string msg = "json: cannot decode ";
    msg += detail::JsonKindName(kind);
    msg += " into field \"";
    msg += field;
    msg += "\" of type ";
    msg += expected;
    first_ = support::Error(std::move(msg));
  }
  const support::Error& Get() const { return first_; }

 private:
  support::Error first_;
};

// Reads one value into a text field. Null leaves the field as it was, so in
// {"type":"a","type":null} the type stays "a". After kInvalid there is nothing to do: the reader
// has failed, which ends the member loop, and DecodeRecord() reports it. The result of
// ReadString() can be ignored for the same reason.
void ReadText(JsonReader& r, std::string_view field, std::string& out, FirstError& errors) {
  const JsonKind kind = r.Peek();
  if (kind == JsonKind::kString) {
    r.ReadString(out);
  } else if (kind == JsonKind::kNull) {
    r.ReadNull();
  } else if (kind != JsonKind::kInvalid) {
    errors.TypeMismatch(kind, field, "string");
    // The unwanted value must still be consumed, or the reader would not stand at the next member
    // and the remaining fields could not be read.
    r.SkipValue();
  }
}

// Stores a number only when the whole of it is a 64-bit integer; null and the failing cases leave
// `out` unchanged.
void ReadInt64(JsonReader& r, std::string_view field, std::int64_t& out, FirstError& errors) {
  const JsonKind kind = r.Peek();
  if (kind == JsonKind::kNull) {
    r.ReadNull();
    return;
  }
  if (kind != JsonKind::kNumber) {
    if (kind != JsonKind::kInvalid) {
      errors.TypeMismatch(kind, field, "int64");
      r.SkipValue();
    }
    return;
  }
  std::string_view text;
  if (!r.ReadNumber(text)) return;
  std::int64_t value = 0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), value);
  // Both tests are needed. For 1.5 the conversion succeeds with 1 but stops at the point, so the
  // end pointer gives it away; 9223372036854775808 is one too large and sets the error code.
  if (result.ec != std::errc() || result.ptr != text.data() + text.size()) {
    // A fraction, an exponent or a value beyond 64 bits.
    errors.Add(support::Error("json: cannot decode number " + std::string(text.substr(0, 40)) +
                              " into field \"" + std::string(field) + "\" of type int64"));
    return;
  }
  out = value;
}

// Reads the values of one header name. Null and a wrong type both leave the list absent, which
// differs from the empty list that [] produces.
void ReadHeaderValues(JsonReader& r, std::string_view field, HeaderValues& out, FirstError& errors) {
  const JsonKind kind = r.Peek();
  if (kind == JsonKind::kNull) {
    r.ReadNull();
    out.reset();
    return;
  }
  if (kind != JsonKind::kArray) {
    if (kind != JsonKind::kInvalid) {
      errors.TypeMismatch(kind, field, "array of strings");
      r.SkipValue();
    }
    out.reset();
    return;
  }
  // Starts a new list even if one is there: when a name occurs twice in the header object, the
  // later array replaces the earlier one instead of extending it.
  out.emplace();
  r.EnterArray();
  bool first = true;
  while (r.NextElement(first)) {
    // A non-string element leaves an empty string in its place, after reporting.
    ReadText(r, field, out->emplace_back(), errors);
  }
}

// Reads a header object into a local map and then swaps the result in as a whole. Null clears the
// field, while a value of the wrong type is reported and leaves the field as it was.
void ReadHeaders(JsonReader& r, std::string_view field, Headers& out, FirstError& errors) {
  const JsonKind kind = r.Peek();
  if (kind == JsonKind::kNull) {
    r.ReadNull();
    out.reset();
    return;
  }
  if (kind != JsonKind::kObject) {
    if (kind != JsonKind::kInvalid) {
      errors.TypeMismatch(kind, field, "header map");
      r.SkipValue();
    }
    return;
  }
  HeaderMap map;
  r.EnterObject();
  bool first = true;
  std::string name;
  while (r.NextMember(first, name)) ReadHeaderValues(r, field, map[name], errors);
  // Only a syntax error holds the map back. A type error inside it, such as a number among the
  // values, is recorded in `errors` and the map is still stored.
  if (!r.Failed()) out = MakeHeaders(std::move(map));
}

// Decodes a Base64 string into a body. Null clears the field; a wrong type or bad Base64 is
// reported and leaves it unchanged.
void ReadBody(JsonReader& r, std::string_view field, Body& out, FirstError& errors) {
  const JsonKind kind = r.Peek();
  if (kind == JsonKind::kNull) {
    r.ReadNull();
    out.reset();
    return;
  }
  if (kind != JsonKind::kString) {
    if (kind != JsonKind::kInvalid) {
      errors.TypeMismatch(kind, field, "bytes");
      r.SkipValue();
    }
    return;
  }
  std::string_view raw;
  bool escaped = false;
  if (!r.ReadRawString(raw, escaped)) return;
  // Declared outside the block because `raw` may point into it until the decoding below is done.
  // Without escapes `raw` stays a view of the input and this copy is avoided; a sender that writes
  // "/" as "\/" takes the longer way.
  std::string unescaped;
  if (escaped) {
    detail::DecodeStringContent(raw, unescaped);
    raw = unescaped;
  }
  std::string bytes;
  std::size_t bad = 0;
  if (!detail::DecodeBase64(raw, bytes, bad)) {
    // The position counts characters after the escapes are resolved, so for an escaped string it
    // may differ from the offset in the JSON text.
    errors.Add(support::Error("json: illegal base64 data at input byte " + std::to_string(bad) +
                              " in field \"" + std::string(field) + "\""));
    return;
  }
  out = MakeBody(std::move(bytes));
}

// Reads an RFC 3339 string into an optional time. Null is accepted without an error and, unlike in
// ReadBody(), doesn't clear a value read earlier from a repeated member.
void ReadTime(JsonReader& r, std::string_view field, std::optional<Time>& out, FirstError& errors) {
  const JsonKind kind = r.Peek();
  if (kind == JsonKind::kNull) {
    r.ReadNull();
    return;
  }
  if (kind != JsonKind::kString) {
    if (kind != JsonKind::kInvalid) {
      errors.TypeMismatch(kind, field, "time");
      r.SkipValue();
    }
    return;
  }
  std::string_view raw;
  bool escaped = false;
  if (!r.ReadRawString(raw, escaped)) return;
  Time time;
  // The time is read from the raw text: an escape sequence is never part of a valid layout.
  if (escaped || !detail::ParseRfc3339(raw, time)) {
    errors.Add(support::Error("json: field \"" + std::string(field) +
                              "\" is not an RFC 3339 date-time"));
    return;
  }
  out = time;
}

// Decodes one record: an object whose members `readField(reader, index, errors)` reads by the
// index of their name in `names`, or null. Invalid JSON resets `out` and reports the syntax
// error; otherwise the first type error is reported with the other fields filled.
template <class Record, std::size_t N, class ReadField>
support::Error DecodeRecord(std::string_view json, std::string_view recordName, Record& out,
                            const std::array<std::string_view, N>& names, ReadField&& readField) {
  // Clearing first means that a reused record keeps nothing from its last decoding, and that
  // members missing from the text hold their defaults.
  out = Record{};
  JsonReader r(json);
  FirstError errors;
  const JsonKind kind = r.Peek();
  if (kind == JsonKind::kObject) {
    r.EnterObject();
    bool first = true;
    std::string key;
    while (r.NextMember(first, key)) {
      const int index = MatchField(key, names);
      if (index < 0) {
        // Unknown members are no error, but their values must be well-formed JSON, as skipping
        // them still parses them.
        r.SkipValue();
      } else {
        // The callback must consume exactly this member's value before NextMember() is called
        // again; the Read helpers do so unless the reader has failed.
        readField(r, index, errors);
      }
    }
  } else if (kind == JsonKind::kNull) {
    // A null record is accepted and yields the default record without an error.
    r.ReadNull();
  } else if (kind != JsonKind::kInvalid) {
    // The type error is added once the value proves to be well formed; otherwise the syntax error
    // is the one to report.
    if (r.SkipValue()) {
      errors.Add(support::Error("json: cannot decode " + std::string(detail::JsonKindName(kind)) +
                                " into " + std::string(recordName)));
    }
  }
  // Rejects text after the record: {} followed by a second {} is a syntax error, although the
  // first object was read in full.
  if (!r.Failed()) r.Finish();
  // Tested before the type errors, so a syntax error at the very end outranks a type mismatch
  // found earlier, and the fields filled so far are cleared.
  if (r.Failed()) {
    out = Record{};
    return r.SyntaxError();
  }
  return errors.Get();
}

}  // namespace

// ---- Encode ---------------------------------------------------------------------------------

support::Result<std::string> Encode(std::string_view type, const RegisterPayload& p) {
  // The fixed text of this payload, {"token":"","subdomain":""}, is 27 bytes, which the 32 covers.
  return EncodeEnvelope(type, p.token.size() + p.subdomain.size() + 32, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("token");
    w.String(p.token);
    // An empty subdomain is left out. The decoder returns the same record either way, since a
    // missing member keeps its default.
    if (!p.subdomain.empty()) {
      w.Key("subdomain");
      w.String(p.subdomain);
    }
    w.EndObject();
    return support::Error();
  });
}

support::Result<std::string> Encode(std::string_view type, const RegisteredPayload& p) {
  const std::size_t hint = p.subdomain.size() + p.publicUrl.size() + p.tunnelId.size() + p.multiplex.size() + 64;
  return EncodeEnvelope(type, hint, [&](JsonWriter& w) {
    w.BeginObject();
    // Here the subdomain is written even when empty; "multiplex" is the one member of this record
    // that may be left out.
    w.Key("subdomain");
    w.String(p.subdomain);
    w.Key("public_url");
    w.String(p.publicUrl);
    w.Key("tunnel_id");
    w.String(p.tunnelId);
    if (!p.multiplex.empty()) {
      w.Key("multiplex");
      w.String(p.multiplex);
    }
    w.EndObject();
    return support::Error();
  });
}

support::Result<std::string> Encode(std::string_view type, const RequestPayload& p) {
  const std::size_t hint = p.requestId.size() + p.method.size() + p.path.size() +
                           HeadersSizeHint(p.headers) + BodySizeHint(p.body) + p.remoteIp.size() +
                           128;
  return EncodeEnvelope(type, hint, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("request_id");
    w.String(p.requestId);
    w.Key("method");
    w.String(p.method);
    w.Key("path");
    w.String(p.path);
    w.Key("headers");
    w.Headers(p.headers);
    w.Key("body");
    w.Bytes(p.body);
    w.Key("remote_ip");
    w.String(p.remoteIp);
    w.Key("timestamp");
    if (p.timestamp) {
      // The timestamp is the one member in these encoders that can fail: a year or zone offset out
      // of range ends the call with an error and no text.
      if (support::Error err = w.Time(*p.timestamp)) return err;
    } else {
      w.Null();  // an unset time reads back as unset
    }
    w.EndObject();
    return support::Error();
  });
}

namespace {

// The body is written as "" when it is left out, for EncodeSplit to cut the text there.
support::Result<std::string> EncodeResponse(std::string_view type, const ResponsePayload& p, bool bodyLeftOut) {
  // When the body is left out, its share of the estimate is the 2 bytes of the empty string, so a
  // large body reserves no memory here.
  const std::size_t hint =
      p.requestId.size() + HeadersSizeHint(p.headers) + (bodyLeftOut ? 2 : BodySizeHint(p.body)) + 96;
  return EncodeEnvelope(type, hint, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("request_id");
    w.String(p.requestId);
    w.Key("status_code");
    w.Int(p.statusCode);
    w.Key("headers");
    w.Headers(p.headers);
    w.Key("body");
    if (bodyLeftOut) {
      w.String("");
    } else {
      w.Bytes(p.body);
    }
    w.Key("duration_ms");
    w.Int(p.durationMs);
    w.EndObject();
    return support::Error();
  });
}

}  // namespace

support::Result<std::string> Encode(std::string_view type, const ResponsePayload& p) {
  return EncodeResponse(type, p, false);
}

// Encodes a response in three parts: the text before the body, the body itself, and the text after
// it. The first part ends with the opening quote and the last begins with the closing one, so
// setting the body's Base64 form between them gives the same text as Encode(). The body is handed
// over as raw bytes, not yet as Base64.
support::Result<SplitText> EncodeSplit(std::string_view type, const ResponsePayload& p) {
  // An absent body is written as null, which has no quotes to cut between, so the whole message
  // goes into the first part and the other two stay empty.
  if (!p.body) {
    support::Result<std::string> whole = EncodeResponse(type, p, false);
    if (!whole) return whole.error();
    return SplitText{std::move(*whole), nullptr, {}};
  }
  support::Result<std::string> text = EncodeResponse(type, p, true);
  if (!text) return text.error();
  // Only "duration_ms" and a number follow the body, so the last "body":"" is the body's.
  constexpr std::string_view kEmptyBody = "\"body\":\"\"";
  // The pattern is 9 characters long. Found at 100, it gives a cut at 100 + 9 - 1 = 108, the index
  // of the closing quote, which becomes the first character of the last part.
  const std::size_t cut = text->rfind(kEmptyBody) + kEmptyBody.size() - 1;  // inside the quotes
  return SplitText{text->substr(0, cut), p.body, text->substr(cut)};
}

support::Result<std::string> Encode(std::string_view type, const ErrorPayload& p) {
  return EncodeEnvelope(type, p.message.size() + 16, [&](JsonWriter& w) {
    w.BeginObject();
    w.Key("message");
    w.String(p.message);
    w.EndObject();
    return support::Error();
  });
}

// The payload holds no data but is still written, as {}, hence the estimate of 2 bytes.
support::Result<std::string> Encode(std::string_view type, const PingPayload&) {
  return EncodeEnvelope(type, 2, [](JsonWriter& w) {
    w.BeginObject();
    w.EndObject();
    return support::Error();
  });
}

// ---- Decode ---------------------------------------------------------------------------------

DecodedView DecodeView(std::string_view text) {
  static constexpr std::array<std::string_view, 2> kNames = {"type", "payload"};
  // The callback below writes to the same message that DecodeRecord() gets as its record, so a
  // syntax error also clears what the callback stored.
  DecodedView result;
  result.error = DecodeRecord(text, "Message", result.message, kNames,
                              [&](JsonReader& r, int index, FirstError& errors) {
                                if (index == 0) {
                                  ReadText(r, "type", result.message.type, errors);
                                  return;
                                }
                                // Any value, null included, is kept as its exact text.
                                std::string_view raw;
                                // The payload is a view into `text`, not a copy, and is valid as
                                // long as the caller's buffer is. Its syntax is checked here, but
                                // its fields are not; that is left to DecodePayload().
                                if (r.SkipValue(&raw)) result.message.payload = raw;
                              });
  return result;
}

// Does the work of DecodeView() and then copies the payload, so the result may outlive `text`. A
// missing payload gives an empty string, a null one the text null.
Decoded Decode(std::string_view text) {
  DecodedView view = DecodeView(text);
  return Decoded{Message{std::move(view.message.type), std::string(view.message.payload)}, std::move(view.error)};
}

support::Error DecodePayload(std::string_view json, RegisterPayload& out) {
  // The position of a name in this table is the index the callback receives, so the table and the
  // tests below must change together.
  static constexpr std::array<std::string_view, 2> kNames = {"token", "subdomain"};
  return DecodeRecord(json, "RegisterPayload", out, kNames,
                      [&](JsonReader& r, int index, FirstError& errors) {
                        if (index == 0) ReadText(r, kNames[0], out.token, errors);
                        if (index == 1) ReadText(r, kNames[1], out.subdomain, errors);
                      });
}

support::Error DecodePayload(std::string_view json, RegisteredPayload& out) {
  static constexpr std::array<std::string_view, 4> kNames = {"subdomain", "public_url", "tunnel_id", "multiplex"};
  return DecodeRecord(json, "RegisteredPayload", out, kNames,
                      [&](JsonReader& r, int index, FirstError& errors) {
                        // Must keep the order of kNames: index 2 is "tunnel_id" and selects
                        // &out.tunnelId.
                        std::string* fields[] = {&out.subdomain, &out.publicUrl, &out.tunnelId, &out.multiplex};
                        ReadText(r, kNames[index], *fields[index], errors);
                      });
}

support::Error DecodePayload(std::string_view json, RequestPayload& out) {
  static constexpr std::array<std::string_view, 7> kNames = {
      "request_id", "method", "path", "headers", "body", "remote_ip", "timestamp"};
  return DecodeRecord(json, "RequestPayload", out, kNames,
                      [&](JsonReader& r, int index, FirstError& errors) {
                        const std::string_view name = kNames[index];
                        // The cases follow the order of kNames, and `default` stands for the last
                        // entry, "timestamp". A name added to the table needs its own case, or its
                        // value would be read as a time.
                        switch (index) {
                          case 0: ReadText(r, name, out.requestId, errors); break;
                          case 1: ReadText(r, name, out.method, errors); break;
                          case 2: ReadText(r, name, out.path, errors); break;
                          case 3: ReadHeaders(r, name, out.headers, errors); break;
                          case 4: ReadBody(r, name, out.body, errors); break;
                          case 5: ReadText(r, name, out.remoteIp, errors); break;
                          default: ReadTime(r, name, out.timestamp, errors); break;
                        }
                      });
}

support::Error DecodePayload(std::string_view json, ResponsePayload& out) {
  static constexpr std::array<std::string_view, 5> kNames = {"request_id", "status_code", "headers",
                                                             "body", "duration_ms"};
  return DecodeRecord(json, "ResponsePayload", out, kNames,
                      [&](JsonReader& r, int index, FirstError& errors) {
                        const std::string_view name = kNames[index];
                        // As with requests, the cases mirror kNames; here `default` is index 4,
                        // "duration_ms".
                        switch (index) {
                          case 0: ReadText(r, name, out.requestId, errors); break;
                          case 1: ReadInt64(r, name, out.statusCode, errors); break;
                          case 2: ReadHeaders(r, name, out.headers, errors); break;
                          case 3: ReadBody(r, name, out.body, errors); break;
                          default: ReadInt64(r, name, out.durationMs, errors); break;
                        }
                      });
}

support::Error DecodeInspectorEvent(std::string_view json, InspectorEvent& out) {
  static constexpr std::array<std::string_view, 11> kNames = {
      "duration_ms", "headers",     "method",      "path",        "remote_ip", "req_body",
      "request_id",  "res_body",    "res_headers", "status_code", "timestamp"};
  // Held apart from the record because ReadTime() fills an optional, which tells a time that was
  // read from one that was null or missing.
  std::optional<Time> timestamp;
  support::Error err = DecodeRecord(json, "InspectorEvent", out, kNames,
                                    [&](JsonReader& r, int index, FirstError& errors) {
                                      const std::string_view name = kNames[index];
                                      switch (index) {
                                        case 0: ReadInt64(r, name, out.durationMs, errors); break;
                                        case 1: ReadHeaders(r, name, out.headers, errors); break;
                                        case 2: ReadText(r, name, out.method, errors); break;
                                        case 3: ReadText(r, name, out.path, errors); break;
                                        case 4: ReadText(r, name, out.remoteIp, errors); break;
                                        case 5: ReadBody(r, name, out.reqBody, errors); break;
                                        case 6: ReadText(r, name, out.requestId, errors); break;
                                        case 7: ReadBody(r, name, out.resBody, errors); break;
                                        case 8: ReadHeaders(r, name, out.resHeaders, errors); break;
                                        case 9: ReadInt64(r, name, out.statusCode, errors); break;
                                        default: ReadTime(r, name, timestamp, errors); break;
                                      }
                                    });
  // The time is stored when the whole record decoded without an error. After a type error in
  // another field the record keeps its default timestamp, though the fields that could be read are
  // filled.
  if (!err && timestamp) out.timestamp = *timestamp;
  return err;
}

support::Error DecodePayload(std::string_view json, ErrorPayload& out) {
  static constexpr std::array<std::string_view, 1> kNames = {"message"};
  return DecodeRecord(json, "ErrorPayload", out, kNames,
                      [&](JsonReader& r, int, FirstError& errors) {
                        ReadText(r, kNames[0], out.message, errors);
                      });
}

support::Error DecodePayload(std::string_view json, PingPayload& out) {
  // With an empty table MatchField() returns -1 for any name, so all members are skipped and the
  // callback never runs. The text must still be valid JSON holding an object or null.
  static constexpr std::array<std::string_view, 0> kNames = {};
  return DecodeRecord(json, "PingPayload", out, kNames, [](JsonReader&, int, FirstError&) {});
}

}  // namespace common
