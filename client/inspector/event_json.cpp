#include "client/inspector/event_json.h"

#include <memory>
#include <string>
#include <utility>

#include "common/json_writer.h"

namespace client::inspector {
namespace {

std::size_t base64Size(const common::Body& body) { return body ? common::Base64Length(body->size()) + 2 : 4; }

}  // namespace

support::Result<EncodedEvent> encodeEvent(const common::InspectorEvent& event) {
  std::string text;
  // The bodies dominate; sizing the text up front keeps a 100 MiB event to one allocation.
  common::JsonWriter out(text);
  out.Reserve(base64Size(event.ReqBody) + base64Size(event.ResBody) + event.Path.size() + 1024);
  out.BeginObject();
  out.Key("duration_ms");
  out.Int(event.DurationMs);
  out.Key("headers");
  out.Headers(event.Headers);
  out.Key("method");
  out.String(event.Method);
  out.Key("path");
  out.String(event.Path);
  out.Key("remote_ip");
  out.String(event.RemoteIP);
  out.Key("req_body");
  out.Bytes(event.ReqBody);
  out.Key("request_id");
  out.String(event.RequestID);
  out.Key("res_body");
  out.Bytes(event.ResBody);
  out.Key("res_headers");
  out.Headers(event.ResHeaders);
  out.Key("status_code");
  out.Int(event.StatusCode);
  out.Key("timestamp");
  if (auto err = out.Time(event.Timestamp)) return err;
  out.EndObject();
  return EncodedEvent(std::make_shared<const std::string>(std::move(text)));
}

}  // namespace client::inspector
