/*
 * Decides who may send a captured exchange again and translates between the page's JSON and the
 * replay types. NewReplayToken makes the secret that IsReplayAllowed compares with the caller's,
 * next to the origin check. DecodeReplayRequest checks method, path and headers before building a
 * ReplayRequest, and EncodeReplayOutcome writes the answer. The functions share no state.
 */
#include "client/inspector/replay.h"

#include <algorithm>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "common/json_writer.h"
#include "common/messages.h"
#include "support/format.h"
#include "support/http_text.h"

namespace client::inspector {

support::Result<std::string> NewReplayToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return support::Error("replay token: no random bytes available");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token;
  token.reserve(2 * sizeof bytes);
  for (unsigned char b : bytes) {
    // High half first: byte 0x3f becomes "3f".
    token.push_back(kDigits[b >> 4]);
    token.push_back(kDigits[b & 15]);
  }
  return token;
}

bool IsReplayAllowed(const std::vector<std::string_view>& origins,
                     const std::vector<std::string_view>& tokens, std::uint16_t ownPort,
                     std::string_view token) {
  // An empty token must be refused here, since an empty header value would equal it below.
  // Repeated headers are refused rather than one being picked.
  if (token.empty() || origins.size() != 1 || tokens.size() != 1) return false;
  const std::string port = std::to_string(ownPort);
  const std::string_view origin = origins.front();
  if (origin != "http://127.0.0.1:" + port && origin != "http://localhost:" + port) return false;
  const std::string_view given = tokens.front();
  // The sizes must match first, because the comparison reads token.size() bytes from both sides.
  return given.size() == token.size() && CRYPTO_memcmp(given.data(), token.data(), token.size()) == 0;
}

support::Result<ReplayRequest> DecodeReplayRequest(std::string_view json) {
  // The request record of the tunnel protocol has exactly these members, with the same types.
  common::RequestPayload payload;
  if (auto err = common::DecodePayload(json, payload)) return support::Error::Wrap("replay request: ", err);
  if (payload.method.empty() || !std::all_of(payload.method.begin(), payload.method.end(), support::IsTokenChar)) {
    return support::Error("replay request: the method is not an HTTP token");
  }
  // The space has its own test: it is legal inside a header value but would end the target early
  // in a request line.
  if (payload.path.empty() || payload.path.front() != '/' || !support::IsValidFieldValue(payload.path) ||
      payload.path.find(' ') != std::string::npos) {
    return support::Error("replay request: the path must start with \"/\" and hold no spaces or control characters");
  }
  if (payload.headers) {
    for (const auto& [name, values] : *payload.headers) {
      if (name.empty() || !std::all_of(name.begin(), name.end(), support::IsTokenChar)) {
        return support::Error("replay request: header name " + support::Quote(name) + " is not an HTTP token");
      }
      // A name with a null value list has nothing more to check and is passed on as it came.
      if (!values) continue;
      for (const std::string& value : *values) {
        if (!support::IsValidFieldValue(value)) {
          return support::Error("replay request: header " + name + " holds a control character");
        }
      }
    }
  }
  return ReplayRequest{std::move(payload.method), std::move(payload.path), std::move(payload.headers),
                       std::move(payload.body)};
}

std::string EncodeReplayOutcome(const ReplayOutcome& outcome) {
  std::string text;
  common::JsonWriter out(text);
  out.BeginObject();
  out.Key("status_code");
  out.Int(outcome.statusCode);
  out.Key("duration_ms");
  out.Int(outcome.durationMs);
  out.Key("target");
  out.String(outcome.target);
  out.EndObject();
  return text;
}

}  // namespace client::inspector
