#include "client/local/request_handling.h"

#include <ctime>

#include "console/request_log.h"
#include "support/http_text.h"

namespace client::local {

namespace {

// Headers that describe one connection or the framing of one message. Each protocol writes its
// own; passing the upstream's on would break framing (HTTP/1.1) or the protocol (HTTP/2).
bool IsFramingOrHopHeader(std::string_view canonical) {
  return support::IsHopByHopHeader(canonical) || canonical == "Content-Length";
}

bool BodyAllowed(int status) { return status >= 200 && status != 204 && status != 304; }

// A 301 to the clean location, query kept. A backslash is sent escaped, since browsers read
// "/\host" like "//host", which would leave the site.
Reply RedirectTo(const std::string& path, const std::string& query) {
  std::string location;
  for (char c : path) {
    if (c == '\\') location += "%5C";
    else location.push_back(c);
  }
  if (!query.empty()) location += "?" + query;
  const std::string body = "<a href=\"" + location + "\">Moved Permanently</a>.\n\n";
  Reply reply;
  reply.status = 301;
  reply.fields = {{"Location", location}, {"Content-Type", "text/html; charset=utf-8"}};
  reply.body = common::MakeBody(body);
  reply.contentLength = std::to_string(body.size());
  return reply;
}

}  // namespace

SplitTarget SplitRequestTarget(std::string_view method, std::string_view target) {
  if (method == "CONNECT" && !target.starts_with("/")) return {};
  // Absolute form: the path starts after the authority.
  if (!target.starts_with("/")) {
    if (const std::size_t scheme = target.find("://"); scheme != std::string_view::npos) {
      const std::size_t pathStart = target.find_first_of("/?", scheme + 3);
      target = pathStart == std::string_view::npos ? std::string_view() : target.substr(pathStart);
    }
  }
  const std::size_t q = target.find('?');
  if (q == std::string_view::npos) return {std::string(target), {}};
  return {std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

std::string RequestUri(const SplitTarget& split) {
  return split.query.empty() ? split.path : split.path + "?" + split.query;
}

void AddHeader(common::HeaderMap& map, std::string_view name, std::string_view value) {
  common::HeaderValues& values = map[CanonicalHeaderName(name)];
  if (!values) values.emplace();
  values->emplace_back(value);
}

namespace {

// The upstream's fields as the client may see them; the upstream's Content-Length is returned
// apart. A 101 keeps Upgrade, which names the protocol switched to.
std::string CopyFields(const common::Headers& headers, bool upgraded, Reply& reply) {
  std::string upstreamLength;
  if (!headers) return upstreamLength;
  for (const auto& [name, values] : *headers) {
    if (!values) continue;
    const std::string canonical = CanonicalHeaderName(name);
    if (!support::IsToken(canonical)) continue;
    if (canonical == "Content-Length") {
      if (!values->empty()) upstreamLength = values->front();
      continue;
    }
    if (IsFramingOrHopHeader(canonical) && !(upgraded && canonical == "Upgrade")) continue;
    // A value with a control character in it (CR or LF would end the line early) is left out.
    for (const std::string& value : *values)
      if (support::IsValidFieldValue(value)) reply.fields.emplace_back(canonical, value);
  }
  return upstreamLength;
}

bool IsLength(std::string_view text) {
  return !text.empty() && text.size() <= 18 && text.find_first_not_of("0123456789") == std::string_view::npos;
}

int ReplyStatus(std::int64_t status) {
  // A status the protocols cannot carry as a final answer is an upstream failure.
  return status >= 200 && status <= 999 ? static_cast<int>(status) : 502;
}

}  // namespace

Reply MakeReply(std::string_view method, const forwarder::ForwardResult& result) {
  Reply reply;
  reply.status = ReplyStatus(result.status);
  const std::string upstreamLength = CopyFields(result.headers, false, reply);
  const bool head = method == "HEAD";
  if (BodyAllowed(reply.status) && !head) {
    reply.body = result.body ? result.body : common::MakeBody("");
    reply.contentLength = std::to_string(reply.body->size());
  } else {
    // No body goes out; HEAD and 304 still announce the length the upstream gave, if it is one.
    reply.body = common::MakeBody("");
    if ((head || reply.status == 304) && IsLength(upstreamLength)) reply.contentLength = upstreamLength;
  }
  return reply;
}

Reply MakeReply(std::string_view method, forwarder::StreamResponse response) {
  if (response.status == 101 && response.stream) {
    Reply reply;
    reply.status = 101;
    reply.upgraded = true;
    CopyFields(response.headers, true, reply);
    reply.stream = std::move(response.stream);
    return reply;
  }
  Reply reply;
  reply.status = ReplyStatus(response.status);
  const std::string upstreamLength = CopyFields(response.headers, false, reply);
  const bool head = method == "HEAD";
  if (BodyAllowed(reply.status) && !head) {
    if (response.stream) {
      reply.stream = std::move(response.stream);
      if (response.length) reply.contentLength = std::to_string(*response.length);
    } else {
      reply.body = response.body ? response.body : common::MakeBody("");
      reply.contentLength = std::to_string(reply.body->size());
    }
    return reply;
  }
  if (response.stream) response.stream->Cancel();
  reply.body = common::MakeBody("");
  if ((head || reply.status == 304) && IsLength(upstreamLength)) reply.contentLength = upstreamLength;
  return reply;
}

boost::asio::awaitable<Reply> HandleRequest(forwarder::Proxy& proxy, IncomingRequest request) {
  const SplitTarget split = SplitRequestTarget(request.method, request.target);
  if (request.method != "CONNECT" && request.redirectUncleanPath) {
    const std::string clean = CleanPath(split.path);
    if (clean != split.path) {
      if (request.body) request.body->Cancel();
      co_return RedirectTo(clean, split.query);
    }
  }
  std::string uri = RequestUri(split);
  forwarder::StreamRequest forward;
  forward.method = request.method;
  forward.path = uri;
  forward.headers = common::MakeHeaders(std::move(request.headers));
  forward.remote = std::move(request.remote);
  forward.host = std::move(request.host);
  forward.scheme = request.scheme;
  forward.body = std::move(request.body);
  forward.bodyLength = request.bodyLength;
  forward.upgrade = request.upgrade;
  forward.readAhead = request.readAhead;
  forwarder::StreamResponse response = co_await proxy.Open(std::move(forward));
  console::PrintRow(console::TimeOfDay(), request.method, uri, response.status, response.durationMs, response.target);
  co_return MakeReply(request.method, std::move(response));
}

std::string HttpDate() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[utc.tm_wday], utc.tm_mday,
                kMonths[utc.tm_mon], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
  return buffer;
}

}  // namespace client::local
