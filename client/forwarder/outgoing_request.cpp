/*
 * Builds the upstream request and turns it into the bytes of an HTTP/1.1 head. BuildRequest checks
 * method and URL and gathers the headers under canonical names, CheckFields then refuses what
 * cannot be written, and RequestHead writes the text without checking anything again, so the calls
 * must come in that order. Hop-by-hop headers stay in the request until RequestHead leaves them
 * out, because the Connection and Upgrade values are still needed there.
 */
#include "client/forwarder/outgoing_request.h"

#include <algorithm>
#include <cstdint>
#include <memory>

#include "client/forwarder/header_rules.h"
#include "support/format.h"

namespace client::forwarder {

namespace {

// Headers the client derives itself (from the URL and the body) and never copies from the map.
bool IsClientOwned(std::string_view canonical) noexcept {
  return canonical == "Host" || canonical == "Content-Length" || canonical == "Transfer-Encoding" ||
         canonical == "Trailer";
}

// Keeps one entry per name: "accept" and "Accept" in the map end up as two values of a single
// field, in the order they were added.
void Add(std::vector<HeaderField>& fields, std::string canonical, const std::string& value) {
  auto it = std::find_if(fields.begin(), fields.end(), [&](const HeaderField& f) { return f.name == canonical; });
  if (it == fields.end()) {
    fields.push_back(HeaderField{std::move(canonical), {value}});
  } else {
    it->values.push_back(value);
  }
}

const std::string kDefaultUserAgent = std::string("pontivex/") + PONTIVEX_VERSION;

// Headers of one hop only, and Expect, which the forwarder answers itself.
bool IsHopOrOwnHeader(std::string_view canonical) {
  return support::IsHopByHopHeader(canonical) || canonical == "Expect";
}

// Names a Connection header lists are hop-by-hop as well.
bool ListedInConnection(const OutgoingRequest& request, std::string_view canonical) {
  const auto* connection = request.Find("Connection");
  if (!connection) return false;
  const std::vector<std::string_view> lines(connection->begin(), connection->end());
  for (const std::string& item : support::ListItems(lines))
    if (EqualFold(item, canonical)) return true;
  return false;
}

// The request target of an absolute URL: path and query, the fragment left out.
std::string OriginForm(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : url.find_first_of("/?#", start + 3);
  std::string target = start == std::string::npos ? std::string("/") : url.substr(start);
  if (const std::size_t hash = target.find('#'); hash != std::string::npos) target.resize(hash);
  if (target.empty() || target.front() != '/') target.insert(0, "/");
  return target;
}

}  // namespace

// The pointer leads into `headers`, so adding or removing a field can invalidate it.
const std::vector<std::string>* OutgoingRequest::Find(std::string_view canonicalName) const noexcept {
  for (const HeaderField& field : headers) {
    if (field.name == canonicalName) return &field.values;
  }
  return nullptr;
}

void OutgoingRequest::Remove(std::string_view canonicalName) {
  std::erase_if(headers, [&](const HeaderField& f) { return f.name == canonicalName; });
}

support::Error ParseUrl(const std::string& url) {
  const std::size_t scheme = url.find("://");
  bool ok = scheme != std::string::npos && scheme > 0 && url.size() > scheme + 3;
  // Nothing that would end the request line early or split it: no blanks, no control bytes.
  for (const char c : url) {
    // As unsigned, bytes from 0x80 up do not count as negative and pass the control check.
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) ok = false;
  }
  if (!ok) return support::Error("parse " + support::Quote(url) + ": malformed URL");
  return {};
}

support::Result<OutgoingRequest> BuildRequest(std::string_view method, std::string url,
                                              const common::Headers& headers, const common::Body& body,
                                              std::string_view remote, std::string_view host,
                                              VisitorScheme scheme) {
  OutgoingRequest out;
  out.method = method.empty() ? "GET" : std::string(method);
  if (!IsToken(out.method)) return support::Error("invalid method " + support::Quote(out.method));
  if (support::Error err = ParseUrl(url)) return err;
  out.url = std::move(url);
  out.body = body;
  if (headers) {
    for (const auto& [name, values] : *headers) {
      // A name with no values, null or empty, adds no field, which keeps the rule that a field's
      // `values` is never empty.
      if (!values) continue;
      std::string canonical = CanonicalName(name);
      if (IsClientOwned(canonical)) continue;
      for (const std::string& value : *values) Add(out.headers, canonical, value);
    }
  }
  // Removed only after the copy, so that whatever the client sent under these names is gone before
  // the forwarder's own values are added. Without a host, no X-Forwarded-Host is sent at all.
  out.Remove("X-Forwarded-For");
  out.Remove("X-Forwarded-Proto");
  out.Remove("X-Forwarded-Host");
  out.headers.push_back(HeaderField{"X-Forwarded-For", {std::string(remote)}});
  out.headers.push_back(HeaderField{"X-Forwarded-Proto", {std::string(SchemeText(scheme))}});
  if (!host.empty()) out.headers.push_back(HeaderField{"X-Forwarded-Host", {std::string(host)}});
  return out;
}

// Covers every field, also those RequestHead later leaves out, so a bad value in Connection fails
// the request too.
support::Error CheckFields(const OutgoingRequest& request) {
  for (const HeaderField& field : request.headers) {
    if (!IsToken(field.name)) return support::Error("invalid header field name " + support::Quote(field.name));
    for (const std::string& value : field.values) {
      if (!IsValidFieldValue(value)) return support::Error("invalid header field value for " + support::Quote(field.name));
    }
  }
  return {};
}

std::string RequestHead(const OutgoingRequest& request, int port, BodyFraming framing, std::uint64_t length,
                        bool offerGzip) {
  std::string head;
  head.reserve(512);
  head.append(request.method).append(" ").append(OriginForm(request.url)).append(" HTTP/1.1\r\n");
  head.append("Host: localhost:").append(std::to_string(port)).append("\r\n");
  if (const auto* agent = request.Find("User-Agent")) {
    // Only the first value; an empty one means no User-Agent at all.
    if (!TrimSpace(agent->front()).empty()) head.append("User-Agent: ").append(TrimSpace(agent->front())).append("\r\n");
  } else {
    head.append("User-Agent: ").append(kDefaultUserAgent).append("\r\n");
  }
  // The caller offers gzip only when the request has no Accept-Encoding of its own, so the name is
  // not written twice.
  if (offerGzip) head.append("Accept-Encoding: gzip\r\n");
  for (const HeaderField& field : request.headers) {
    if (field.name == "User-Agent" || IsHopOrOwnHeader(field.name) || ListedInConnection(request, field.name)) continue;
    for (const std::string& value : field.values) {
      head.append(field.name).append(": ").append(TrimSpace(value)).append("\r\n");
    }
  }
  // Copied Content-Length and Transfer-Encoding headers never got past BuildRequest, so the
  // framing written here is the only one.
  switch (framing) {
    case BodyFraming::kUpgrade: {
      const auto* upgrade = request.Find("Upgrade");
      // The copy loop skipped Connection and Upgrade as hop-by-hop; a protocol switch needs both,
      // so they are written anew.
      head.append("Connection: Upgrade\r\nUpgrade: ").append(upgrade ? upgrade->front() : "websocket").append("\r\n");
      break;
    }
    case BodyFraming::kLength:
      head.append("Content-Length: ").append(std::to_string(length)).append("\r\n");
      break;
    case BodyFraming::kChunked:
      head.append("Transfer-Encoding: chunked\r\n");
      break;
    case BodyFraming::kNone:
      // Every method but GET and HEAD says it carries nothing.
      if (request.method != "GET" && request.method != "HEAD") head.append("Content-Length: 0\r\n");
      break;
  }
  head.append("\r\n");
  return head;
}

}  // namespace client::forwarder
