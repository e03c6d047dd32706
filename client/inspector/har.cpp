/*
 * Turns retained events back into the pieces of an HTTP Archive. The head leaves its entries array
 * open, each entry is decoded from an event's JSON and written as one object, and the tail closes
 * what the head opened. A caller must join them in that order and pass `first` as true until one
 * entry has succeeded, because the separating comma is part of the entry. Sizes and timings are
 * derived from the event's bodies and its single duration.
 */
#include "client/inspector/har.h"

#include <boost/beast/http/status.hpp>

#include "common/inspector_event.h"
#include "common/json_writer.h"
#include "support/http_text.h"
#include "support/utf8.h"

namespace client::inspector {
namespace {

// The value of the first header named `name` (any letter case), or "".
std::string_view FirstValue(const common::Headers& headers, std::string_view name) {
  if (!headers) return {};
  for (const auto& [key, values] : *headers) {
    // A matching name whose value list is null or empty does not end the search; another spelling
    // of the same name may still supply the value.
    if (support::EqualFold(key, name) && values && !values->empty()) return values->front();
  }
  return {};
}

// Writes one object per value, so a header with two values appears twice under the same name, and
// absent headers give an empty array.
void WriteHeaderList(common::JsonWriter& out, const common::Headers& headers) {
  out.BeginArray();
  if (headers) {
    for (const auto& [name, values] : *headers) {
      if (!values) continue;
      for (const std::string& value : *values) {
        out.BeginObject();
        out.Key("name");
        out.String(name);
        out.Key("value");
        out.String(value);
        out.EndObject();
      }
    }
  }
  out.EndArray();
}

// The members a request and a response share. The exchange's own HTTP version is not recorded,
// and cookies stay in the headers they came in.
void WriteVersionAndHeaders(common::JsonWriter& out, const common::Headers& headers) {
  out.Key("httpVersion");
  out.String("HTTP/1.1");
  out.Key("cookies");
  out.BeginArray();
  out.EndArray();
  out.Key("headers");
  WriteHeaderList(out, headers);
}

// The query's name=value pairs as they appear (not decoded), empty pairs skipped.
void WriteQueryString(common::JsonWriter& out, std::string_view path) {
  // For "/a?x=1&&y#z" the fragment is cut first, leaving "x=1&&y"; the result is x with value "1"
  // and y with an empty value.
  out.BeginArray();
  std::size_t question = path.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = path.substr(question + 1);
    query = query.substr(0, query.find('#'));
    while (!query.empty()) {
      std::size_t amp = query.find('&');
      std::string_view pair = query.substr(0, amp);
      query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
      if (pair.empty()) continue;
      std::size_t eq = pair.find('=');
      out.BeginObject();
      out.Key("name");
      out.String(pair.substr(0, eq));
      out.Key("value");
      // Only the first '=' splits a pair: "a=b=c" gives the name "a" and the value "b=c".
      out.String(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
      out.EndObject();
    }
  }
  out.EndArray();
}

// Steps by the size of each decoded rune and stops at the first invalid one. Empty text counts as
// valid, so an empty body is written as plain text.
bool IsValidUtf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    support::DecodedRune rune = support::DecodeRune(text, i);
    if (!rune.valid) return false;
    i += rune.size;
  }
  return true;
}

// HAR keeps a body as text; bytes that are not UTF-8 go in Base64 with "encoding" saying so.
void WriteBodyText(common::JsonWriter& out, const std::string& body) {
  if (IsValidUtf8(body)) {
    out.Key("text");
    out.String(body);
  } else {
    out.Key("text");
    out.Bytes(std::string_view(body));
    out.Key("encoding");
    out.String("base64");
  }
}

// The event's time is taken after the answer was read; HAR wants the start of the exchange.
common::Time StartOf(const common::InspectorEvent& event) {
  common::Time start = event.timestamp;
  // Signed arithmetic lets the result dip below zero. For a timestamp of 10.2 s and 1500 ms, nanos
  // become 200000000 - 500000000 = -300000000 and seconds become 9; the borrow below then makes
  // that 8.7 s.
  std::int64_t nanos = static_cast<std::int64_t>(start.nanos) - (event.durationMs % 1000) * 1000000;
  start.unixSeconds -= event.durationMs / 1000;
  if (nanos < 0) {
    nanos += 1000000000;
    start.unixSeconds -= 1;
  }
  start.nanos = static_cast<std::uint32_t>(nanos);
  return start;
}

}  // namespace

std::string HarHead() {
  return R"({"log":{"version":"1.2","creator":{"name":"pontivex","version":")" PONTIVEX_VERSION
         R"("},"pages":[],"entries":[)";
}

// Closes, in order, the entries array, the log object and the outer object.
std::string HarTail() { return "]}}"; }

support::Result<std::string> HarEntry(std::string_view encodedEvent, std::string_view siteUrl, bool first) {
  common::InspectorEvent event;
  if (auto err = common::DecodeInspectorEvent(encodedEvent, event)) return support::Error::Wrap("HAR entry: ", err);

  // The comma is put in before the writer starts, since to the writer each entry is a complete
  // document of its own.
  std::string text = first ? "" : ",";
  common::JsonWriter out(text);
  // Bodies are doubled because Base64 turns three bytes into four characters and escaping can
  // lengthen text too.
  out.Reserve((event.reqBody ? event.reqBody->size() * 2 : 0) + (event.resBody ? event.resBody->size() * 2 : 0) + 2048);
  out.BeginObject();
  out.Key("startedDateTime");
  if (auto err = out.Time(StartOf(event))) return support::Error::Wrap("HAR entry: ", err);
  out.Key("time");
  out.Int(event.durationMs);

  out.Key("request");
  out.BeginObject();
  out.Key("method");
  out.String(event.method);
  out.Key("url");
  out.String(std::string(siteUrl) + event.path);
  WriteVersionAndHeaders(out, event.headers);
  out.Key("queryString");
  WriteQueryString(out, event.path);
  // An absent body leaves postData out altogether, while a present but empty one still gets it,
  // with empty text.
  if (event.reqBody) {
    out.Key("postData");
    out.BeginObject();
    out.Key("mimeType");
    out.String(FirstValue(event.headers, "Content-Type"));
    WriteBodyText(out, *event.reqBody);
    out.EndObject();
  }
  out.Key("headersSize");
  // In HAR, -1 means that the size is not available.
  out.Int(-1);
  out.Key("bodySize");
  out.Int(event.reqBody ? static_cast<std::int64_t>(event.reqBody->size()) : 0);
  out.EndObject();

  const std::size_t resSize = event.resBody ? event.resBody->size() : 0;
  out.Key("response");
  out.BeginObject();
  out.Key("status");
  out.Int(event.statusCode);
  out.Key("statusText");
  out.String(boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(event.statusCode)));
  WriteVersionAndHeaders(out, event.resHeaders);
  out.Key("content");
  out.BeginObject();
  out.Key("size");
  out.Int(static_cast<std::int64_t>(resSize));
  out.Key("mimeType");
  out.String(FirstValue(event.resHeaders, "Content-Type"));
  // Always Base64: the bytes exactly as the upstream sent them, compressed or not.
  out.Key("text");
  out.Bytes(event.resBody ? std::string_view(*event.resBody) : std::string_view{});
  out.Key("encoding");
  out.String("base64");
  out.EndObject();
  out.Key("redirectURL");
  out.String(FirstValue(event.resHeaders, "Location"));
  out.Key("headersSize");
  out.Int(-1);
  out.Key("bodySize");
  out.Int(static_cast<std::int64_t>(resSize));
  out.EndObject();

  out.Key("cache");
  out.BeginObject();
  out.EndObject();
  out.Key("timings");
  // Only the total duration is known, so all of it goes to "wait"; the three phases then add up to
  // "time", as HAR expects.
  out.BeginObject();
  out.Key("send");
  out.Int(0);
  out.Key("wait");
  out.Int(event.durationMs);
  out.Key("receive");
  out.Int(0);
  out.EndObject();
  out.EndObject();
  return text;
}

}  // namespace client::inspector
