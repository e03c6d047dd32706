/*
 * Filters headers between Beast's field lists and the HeaderMap a tunnel uses. Both directions
 * first gather the Connection values, because a header named there is hop-by-hop for that message,
 * and then copy what passes the checks. TunnelRequestHeaders starts from RequestHeaderMap's
 * result, strips what a visitor could forge and writes the relay's own values last.
 */
#include "relay/headers.h"

#include <algorithm>
#include <vector>

#include "support/http_text.h"

namespace relay {

namespace {

using support::EqualFold;

bool IsHopByHop(std::string_view name, const std::vector<std::string>& listed) {
  if (support::IsHopByHopHeader(name)) return true;
  for (const std::string& t : listed)
    if (EqualFold(name, t)) return true;
  return false;
}

// Headers by which a visitor could pose as a proxy in front of the app.
bool IsForwardingHeader(std::string_view name) {
  constexpr std::string_view kNames[] = {"forwarded",       "x-real-ip",      "x-client-ip",
                                         "true-client-ip",  "client-ip",      "x-cluster-client-ip",
                                         "cf-connecting-ip", "fastly-client-ip", "x-original-forwarded-for"};
  for (const std::string_view n : kNames)
    if (EqualFold(name, n)) return true;
  // The prefix also covers names not listed above, such as X-Forwarded-Port;
  // X-Original-Forwarded-For does not start with it and so needs its own entry.
  constexpr std::string_view kPrefix = "x-forwarded-";
  return support::StartsWithFold(name, kPrefix);
}

}  // namespace

common::HeaderMap RequestHeaderMap(const boost::beast::http::fields& fields) {
  std::vector<std::string_view> connection;
  for (const auto& f : fields)
    if (EqualFold(f.name_string(), "connection")) connection.push_back(f.value());
  // With "Connection: close, X-Trace", an X-Trace field is left out below as well.
  const std::vector<std::string> listed = support::ListItems(connection);

  common::HeaderMap map;
  for (const auto& f : fields) {
    const std::string_view name = f.name_string();
    if (IsHopByHop(name, listed) || !support::IsValidFieldValue(f.value())) continue;
    common::HeaderValues& values = map[std::string(name)];
    // A new entry has no list yet; a repeated name finds one and appends, so two Cookie lines
    // become two values in order.
    if (!values) values.emplace();
    values->emplace_back(f.value());
  }
  return map;
}

common::HeaderMap TunnelRequestHeaders(const boost::beast::http::fields& fields, const VisitorOrigin& origin) {
  common::HeaderMap map = RequestHeaderMap(fields);
  std::erase_if(map, [](const auto& entry) {
    const std::string_view name = entry.first;
    // An underscore: servers in the CGI tradition read "X_Forwarded_For" and "X-Forwarded-For"
    // as one key, so a visitor could override the relay's own headers with it.
    return EqualFold(name, "expect") || EqualFold(name, "host") || IsForwardingHeader(name) ||
           name.find('_') != std::string_view::npos;
  });
  const auto one = [](std::string_view v) { return common::HeaderValues(std::vector<std::string>{std::string(v)}); };
  // These come after the erase, which would otherwise remove them along with the visitor's.
  map["Host"] = one(origin.host);
  map["X-Forwarded-For"] = one(origin.remoteIp);
  map["X-Forwarded-Proto"] = one(origin.scheme);
  map["X-Forwarded-Host"] = one(origin.host);
  return map;
}

void ApplyResponseHeaders(const common::HeaderMap* map, boost::beast::http::fields& out) {
  if (!map) return;
  std::vector<std::string_view> connection;
  for (const auto& [name, values] : *map)
    if (EqualFold(name, "connection") && values)
      for (const std::string& v : *values) connection.push_back(v);
  const std::vector<std::string> listed = support::ListItems(connection);

  for (const auto& [name, values] : *map) {
    // Content-Length is dropped for HEAD answers too; RelayedAnswer then puts back a purely
    // numeric one.
    if (!values || !support::IsToken(name) || IsHopByHop(name, listed) || EqualFold(name, "content-length"))
      continue;
    const std::string canonical = support::CanonicalHeaderName(name);
    // Using insert rather than set keeps repeated headers such as Set-Cookie on separate lines,
    // and an invalid value is dropped without losing its siblings.
    for (const std::string& v : *values)
      if (support::IsValidFieldValue(v)) out.insert(canonical, v);
  }
}

}  // namespace relay
