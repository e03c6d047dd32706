// The HAR export against the structure HAR 1.2 requires, read back with a real JSON parser, and
// the event decoding it stands on.

#include <string>
#include <vector>

#include <boost/json.hpp>
#include <boost/json/src.hpp>
#include <gtest/gtest.h>

#include "client/inspector/event_json.h"
#include "client/inspector/har.h"
#include "common/inspector_event.h"

namespace client::inspector {
namespace {

namespace json = boost::json;

// What HAR 1.2 requires of each object: the member must be there with this kind of value.
enum class Kind { kString, kNumber, kArray, kObject };

// Failures here are non-fatal: a missing or mistyped member is recorded and the loop goes on, so
// one run reports the whole list for an object. Members that aren't listed are ignored, which lets
// optional ones such as "encoding" through. ExpectHar12 calls this before it reads the same
// members with at(), so the named failure is recorded before at() throws on a missing one.
void ExpectMembers(const json::object& object, std::initializer_list<std::pair<const char*, Kind>> members,
                   const std::string& where) {
  for (const auto& [name, kind] : members) {
    const json::value* value = object.if_contains(name);
    if (!value) {
      ADD_FAILURE() << where << " lacks \"" << name << "\"";
      continue;
    }
    // is_number() accepts integers and doubles alike, so a duration may be written either way; the
    // exact integers are checked in the test itself.
    bool ok = (kind == Kind::kString && value->is_string()) || (kind == Kind::kNumber && value->is_number()) ||
              (kind == Kind::kArray && value->is_array()) || (kind == Kind::kObject && value->is_object());
    EXPECT_TRUE(ok) << where << "." << name << " has the wrong type: " << json::serialize(*value);
  }
}

// ASSERT_TRUE returns from this helper alone, so the caller carries on with its next check. An
// empty list passes, as it must for an event without headers or query.
void ExpectNameValueList(const json::value& list, const std::string& where) {
  for (const json::value& item : list.as_array()) {
    ASSERT_TRUE(item.is_object()) << where;
    ExpectMembers(item.as_object(), {{"name", Kind::kString}, {"value", Kind::kString}}, where);
  }
}

// Goes from the log down through each entry, checking an object's members before descending into
// them. It checks structure only, apart from the version text; the expected values belong to the
// tests.
void ExpectHar12(const json::value& har) {
  ASSERT_TRUE(har.is_object());
  const json::object& log = har.at("log").as_object();
  ExpectMembers(log, {{"version", Kind::kString}, {"creator", Kind::kObject}, {"entries", Kind::kArray}}, "log");
  EXPECT_EQ(log.at("version").as_string(), "1.2");
  ExpectMembers(log.at("creator").as_object(), {{"name", Kind::kString}, {"version", Kind::kString}}, "creator");
  for (const json::value& item : log.at("entries").as_array()) {
    const json::object& entry = item.as_object();
    ExpectMembers(entry, {{"startedDateTime", Kind::kString}, {"time", Kind::kNumber}, {"request", Kind::kObject},
                          {"response", Kind::kObject}, {"cache", Kind::kObject}, {"timings", Kind::kObject}},
                  "entry");
    const json::object& request = entry.at("request").as_object();
    ExpectMembers(request, {{"method", Kind::kString}, {"url", Kind::kString}, {"httpVersion", Kind::kString},
                            {"cookies", Kind::kArray}, {"headers", Kind::kArray}, {"queryString", Kind::kArray},
                            {"headersSize", Kind::kNumber}, {"bodySize", Kind::kNumber}},
                  "request");
    ExpectNameValueList(request.at("headers"), "request.headers");
    ExpectNameValueList(request.at("queryString"), "request.queryString");
    // postData is optional and is checked only when present: a request without a body leaves it
    // out.
    if (const json::value* post = request.if_contains("postData")) {
      ExpectMembers(post->as_object(), {{"mimeType", Kind::kString}, {"text", Kind::kString}}, "postData");
    }
    const json::object& response = entry.at("response").as_object();
    ExpectMembers(response, {{"status", Kind::kNumber}, {"statusText", Kind::kString}, {"httpVersion", Kind::kString},
                             {"cookies", Kind::kArray}, {"headers", Kind::kArray}, {"content", Kind::kObject},
                             {"redirectURL", Kind::kString}, {"headersSize", Kind::kNumber}, {"bodySize", Kind::kNumber}},
                  "response");
    ExpectNameValueList(response.at("headers"), "response.headers");
    ExpectMembers(response.at("content").as_object(), {{"size", Kind::kNumber}, {"mimeType", Kind::kString}},
                  "content");
    ExpectMembers(entry.at("timings").as_object(),
                  {{"send", Kind::kNumber}, {"wait", Kind::kNumber}, {"receive", Kind::kNumber}}, "timings");
  }
}

// The first dereference opens the result, the second the shared string it holds. ASSERT_TRUE can't
// be used in a function that returns a value, so a failed encoding is recorded and yields an empty
// text, which HarEntry rejects in turn.
std::string Encoded(const common::InspectorEvent& event) {
  auto encoded = EncodeEvent(event);
  EXPECT_TRUE(encoded.Ok());
  return encoded.Ok() ? **encoded : std::string();
}

// A POST with a UTF-8 body and a query, answered with a redirect and a binary body.
common::InspectorEvent PostEvent() {
  common::InspectorEvent event;
  event.requestId = "0x2a";
  event.method = "POST";
  // One query piece per parsing case: an escape that must stay as written, a name without "=", an
  // empty name, and a value that itself contains "=".
  event.path = "/login?next=%2Fhome&flag&=x&a=b=c";
  // Accept has two values and X-Null has no value list at all, so the export has to repeat one
  // name and skip the other.
  event.headers = common::MakeHeaders({{"Content-Type", std::vector<std::string>{"application/json"}},
                                       {"Accept", std::vector<std::string>{"a", "b"}},
                                       {"X-Null", std::nullopt}});
  // The ë takes two bytes in UTF-8, so these 14 characters make the 15 bytes expected as bodySize.
  event.reqBody = common::MakeBody("{\"user\":\"zoë\"}");
  event.statusCode = 302;
  event.resHeaders = common::MakeHeaders({{"Location", std::vector<std::string>{"/home"}},
                                          {"Content-Type", std::vector<std::string>{"image/png"}}});
  // The explicit length is needed because the body contains a NUL: built from the literal alone,
  // the string would end after 8 bytes. The bytes 0x89 and 0xff are not valid UTF-8 here, which
  // forces the base64 form.
  event.resBody = common::MakeBody(std::string("\x89PNG\r\n\x1a\n\0\xff", 10));
  event.durationMs = 1500;
  event.remoteIp = "127.0.0.1";
  // Seconds, nanoseconds and UTC offset: 22:13:21.2 UTC, an hour ahead locally. Less the 1500 ms
  // duration that is 22:13:19.7 UTC, written as 23:13:19.7+01:00 in the export.
  event.timestamp = common::Time{1700000001, 200000000, 3600};
  return event;
}

// Builds a whole export from a full event and a nearly empty one, checks its structure, then
// compares the values derived from each event.
TEST(HarTest, ExportHasTheHar12Structure) {
  common::InspectorEvent bare;  // no headers, no bodies
  bare.method = "GET";
  bare.path = "/";
  bare.statusCode = 599;  // a status without a reason phrase still makes a string
  bare.timestamp = common::Time{1700000000, 0, 0};

  std::string har = HarHead();
  // The last argument marks the first entry of the list. Nothing is put between the entries when
  // they are joined below, so the text made with false has to bring its own separator.
  auto first = HarEntry(Encoded(PostEvent()), "https://app.test:8443", true);
  auto second = HarEntry(Encoded(bare), "https://app.test:8443", false);
  // Both results must be checked before they are dereferenced for the concatenation.
  ASSERT_TRUE(first.Ok()) << first.error().message();
  ASSERT_TRUE(second.Ok()) << second.error().message();
  har += *first + *second + HarTail();

  // parse() throws on malformed text, so a missing or extra comma between entries fails the test
  // here.
  json::value parsed = json::parse(har);
  ExpectHar12(parsed);
  const json::array& entries = parsed.at("log").at("entries").as_array();
  ASSERT_EQ(entries.size(), 2u);

  const json::object& post = entries[0].as_object();
  // Started the duration before the event was made: 1.2 s past the second, 1.5 s earlier.
  EXPECT_EQ(post.at("startedDateTime").as_string(), "2023-11-14T23:13:19.7+01:00");
  EXPECT_EQ(post.at("time").as_int64(), 1500);
  const json::object& request = post.at("request").as_object();
  EXPECT_EQ(request.at("url").as_string(), "https://app.test:8443/login?next=%2Fhome&flag&=x&a=b=c");
  // Pairs are split at "&" and then at the first "=", so "a=b=c" gives "a" and "b=c". Values are
  // not percent-decoded, and a piece without "=" gets an empty value.
  EXPECT_EQ(json::serialize(request.at("queryString")),
            R"([{"name":"next","value":"%2Fhome"},{"name":"flag","value":""},{"name":"","value":"x"},{"name":"a","value":"b=c"}])");
  // Each value becomes its own name/value pair, so Accept appears twice, while X-Null, having no
  // values, leaves no trace.
  EXPECT_EQ(json::serialize(request.at("headers")),
            R"([{"name":"Accept","value":"a"},{"name":"Accept","value":"b"},{"name":"Content-Type","value":"application/json"}])");
  EXPECT_EQ(request.at("postData").at("text").as_string(), "{\"user\":\"zoë\"}");
  EXPECT_EQ(request.at("postData").at("mimeType").as_string(), "application/json");
  EXPECT_EQ(request.at("bodySize").as_int64(), 15);
  const json::object& response = post.at("response").as_object();
  EXPECT_EQ(response.at("status").as_int64(), 302);
  // The event carries only the number 302; the reason phrase is derived from it.
  EXPECT_EQ(response.at("statusText").as_string(), "Found");
  // Taken from the response's Location header.
  EXPECT_EQ(response.at("redirectURL").as_string(), "/home");
  // The size counts the 10 raw bytes, not the 16 base64 characters that stand for them in "text".
  EXPECT_EQ(response.at("content").at("size").as_int64(), 10);
  EXPECT_EQ(response.at("content").at("mimeType").as_string(), "image/png");
  EXPECT_EQ(response.at("content").at("encoding").as_string(), "base64");
  EXPECT_EQ(response.at("content").at("text").as_string(), "iVBORw0KGgoA/w==");

  const json::object& bareEntry = entries[1].as_object();
  // Without a body the request drops postData altogether, whereas the response keeps its content
  // object with an empty text.
  EXPECT_EQ(bareEntry.at("request").as_object().if_contains("postData"), nullptr);
  EXPECT_EQ(bareEntry.at("request").at("bodySize").as_int64(), 0);
  EXPECT_EQ(bareEntry.at("response").at("content").at("text").as_string(), "");
}

TEST(HarTest, BinaryRequestBodyTravelsInBase64) {
  common::InspectorEvent event = PostEvent();
  // Length 3 keeps the trailing NUL in the body. The bytes ff fe 00 split into the six-bit values
  // 63, 63, 56 and 0, which base64 writes as "//4A".
  event.reqBody = common::MakeBody(std::string("\xff\xfe\x00", 3));
  // Passing true gives an entry without a leading separator, so it parses as a JSON document on
  // its own.
  auto entry = HarEntry(Encoded(event), "http://localhost", true);
  ASSERT_TRUE(entry.Ok());
  json::value parsed = json::parse(*entry);
  EXPECT_EQ(parsed.at("request").at("postData").at("text").as_string(), "//4A");
  EXPECT_EQ(parsed.at("request").at("postData").at("encoding").as_string(), "base64");
}

TEST(HarTest, TextThatIsNotAnEventIsAnError) {
  // In turn: no text, text that isn't JSON, an object whose status_code has the wrong type, and
  // valid JSON that isn't an object.
  for (const char* text : {"", "not json", R"({"status_code":"200"})", "[]"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(HarEntry(text, "http://localhost", true).Ok());
  }
}

TEST(HarTest, DecodedEventEqualsTheOneEncoded) {
  common::InspectorEvent event = PostEvent();
  common::InspectorEvent back;
  // The decoder's return value tests true on failure. The assertion stops the test there, before
  // the pointers in an unfilled event are dereferenced below.
  ASSERT_FALSE(common::DecodeInspectorEvent(Encoded(event), back));
  EXPECT_EQ(back.requestId, event.requestId);
  EXPECT_EQ(back.method, event.method);
  EXPECT_EQ(back.path, event.path);
  // Compares the maps, not the pointers, since decoding builds its own. X-Null is part of the
  // comparison, so a header without a value list must survive the round trip.
  EXPECT_EQ(*back.headers, *event.headers);
  EXPECT_EQ(*back.reqBody, *event.reqBody);
  EXPECT_EQ(back.statusCode, event.statusCode);
  EXPECT_EQ(*back.resHeaders, *event.resHeaders);
  // This body holds a NUL and invalid UTF-8, so equality shows that arbitrary bytes survive the
  // JSON text.
  EXPECT_EQ(*back.resBody, *event.resBody);
  EXPECT_EQ(back.durationMs, event.durationMs);
  EXPECT_EQ(back.remoteIp, event.remoteIp);
  EXPECT_EQ(back.timestamp, event.timestamp);
}

}  // namespace
}  // namespace client::inspector
