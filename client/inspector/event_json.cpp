/*
 * Writes an event as one JSON object straight into a string, then moves that string into the
 * shared immutable text.
 */
#include "client/inspector/event_json.h"

#include <memory>
#include <string>
#include <utility>

#include "common/json_writer.h"

namespace client::inspector {
namespace {

// The 2 is for the quotes around the Base64 text; the 4 is the length of null.
std::size_t Base64Size(const common::Body& body) { return body ? common::Base64Length(body->size()) + 2 : 4; }

}  // namespace

support::Result<EncodedEvent> EncodeEvent(const common::InspectorEvent& event) {
  std::string text;
  // The bodies dominate; sizing the text up front keeps a 100 MiB event to one allocation.
  common::JsonWriter out(text);
  // Headers and the short fields are not measured; the 1024 stands in for them.
  out.Reserve(Base64Size(event.reqBody) + Base64Size(event.resBody) + event.path.size() + 1024);
  out.BeginObject();
  out.Key("duration_ms");
  out.Int(event.durationMs);
  out.Key("headers");
  out.Headers(event.headers);
  out.Key("method");
  out.String(event.method);
  out.Key("path");
  out.String(event.path);
  out.Key("remote_ip");
  out.String(event.remoteIp);
  out.Key("req_body");
  out.Bytes(event.reqBody);
  out.Key("request_id");
  out.String(event.requestId);
  out.Key("res_body");
  out.Bytes(event.resBody);
  out.Key("res_headers");
  out.Headers(event.resHeaders);
  out.Key("status_code");
  out.Int(event.statusCode);
  out.Key("timestamp");
  // A failure here drops the half-built text, so no partial event is returned.
  if (auto err = out.Time(event.timestamp)) return err;
  out.EndObject();
  // The writer still refers to the moved text, so nothing may be written through it after this.
  return EncodedEvent(std::make_shared<const std::string>(std::move(text)));
}

}  // namespace client::inspector
