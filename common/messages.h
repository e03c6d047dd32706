#pragma once
// The tunnel protocol's messages: the envelope, the payload record of each message type, and
// their JSON codec. Every message is one JSON object {"type":T,"payload":P}; the payload stays
// raw JSON text until the type tells which record to decode it into.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/value_types.h"
#include "support/error.h"

namespace common {

// Message type texts; compared byte for byte.
inline constexpr std::string_view kTypeRegister = "register";
inline constexpr std::string_view kTypeRegistered = "registered";
inline constexpr std::string_view kTypeError = "error";
inline constexpr std::string_view kTypeRequest = "request";
inline constexpr std::string_view kTypeResponse = "response";
inline constexpr std::string_view kTypePing = "ping";

// The envelope. `Payload` is the exact text of the JSON value under "payload" (the four letters
// null included); it is empty only when the member was absent.
struct Message {
  std::string type;
  std::string payload;
};

// Client to server, first message on every connection. "subdomain" is left out when empty.
struct RegisterPayload {
  std::string token;
  std::string subdomain;
};

// Server to client: the registration acknowledgement.
struct RegisteredPayload {
  std::string subdomain;
  std::string publicUrl;
  std::string tunnelId;
  // The multiplexed protocol the relay offers after registration (kMultiplexH2), or empty: a
  // relay of the JSON protocol only. Written only when set, so an acknowledgement without it is
  // byte for byte the JSON protocol's.
  std::string multiplex;
};

// The "multiplex" value of an acknowledgement that offers one HTTP/2 connection carried in the
// WebSocket's binary messages.
inline constexpr std::string_view kMultiplexH2 = "h2";

// Server to client: one HTTP request to forward.
struct RequestPayload {
  std::string requestId;
  std::string method;
  std::string path;
  common::Headers headers;  // null: absent
  common::Body body;        // null: absent
  std::string remoteIp;
  std::optional<common::Time> timestamp;
};

// Client to server: the answer to one "request".
struct ResponsePayload {
  std::string requestId;
  std::int64_t statusCode = 0;
  common::Headers headers;  // null: written as null
  common::Body body;        // null: written as null
  std::int64_t durationMs = 0;
};

// Server to client: the refusal of a registration.
struct ErrorPayload {
  std::string message;
};

// The "ping" payload: written as {}.
struct PingPayload {};

// The whole message text {"type":T,"payload":P}, compact, without a trailing line feed. Fails
// only where a point in time cannot be written (see JsonWriter::Time).
support::Result<std::string> Encode(std::string_view type, const RegisterPayload& payload);
support::Result<std::string> Encode(std::string_view type, const RegisteredPayload& payload);
support::Result<std::string> Encode(std::string_view type, const RequestPayload& payload);
support::Result<std::string> Encode(std::string_view type, const ResponsePayload& payload);
support::Result<std::string> Encode(std::string_view type, const ErrorPayload& payload);
support::Result<std::string> Encode(std::string_view type, const PingPayload& payload);

// A message text in three parts, Head + Base64(*Body) + Tail, equal byte for byte to what Encode
// writes, so that a large body can be encoded piece by piece while the message is sent instead
// of all at once beside it. Body is null when the payload has none; Head is then the whole text.
struct SplitText {
  std::string head;
  common::Body body;
  std::string tail;
};
support::Result<SplitText> EncodeSplit(std::string_view type, const ResponsePayload& payload);

// A decoded envelope and the first decoding error, if any. When the text is not valid JSON (or
// not an object or null) the message is empty; when one member has the wrong JSON type, the
// other member is still filled.
struct Decoded {
  Message message;
  support::Error error;
};
Decoded Decode(std::string_view text);

// The same decoding with the payload left in place: `Payload` points into `text` and is valid
// only as long as it is. For large messages, where a copy of the payload would cost as much
// memory as the message itself.
struct MessageView {
  std::string type;
  std::string_view payload;
};
struct DecodedView {
  MessageView message;
  support::Error error;
};
DecodedView DecodeView(std::string_view text);

// Decode a payload text into a record. `out` is reset first and then filled as far as the text
// allows; the first error is returned. Invalid JSON leaves `out` empty. JSON null decodes
// without error into an empty record.
support::Error DecodePayload(std::string_view json, RegisterPayload& out);
support::Error DecodePayload(std::string_view json, RegisteredPayload& out);
support::Error DecodePayload(std::string_view json, RequestPayload& out);
support::Error DecodePayload(std::string_view json, ResponsePayload& out);
support::Error DecodePayload(std::string_view json, ErrorPayload& out);
support::Error DecodePayload(std::string_view json, PingPayload& out);

}  // namespace common
