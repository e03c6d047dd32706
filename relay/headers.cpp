#include "relay/headers.h"

#include <algorithm>
#include <vector>

namespace relay {

namespace {

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower(x) == lower(y);
         });
}

constexpr std::string_view kHopByHop[] = {
    "connection", "keep-alive", "proxy-connection", "proxy-authenticate", "proxy-authorization",
    "te",         "trailer",    "transfer-encoding", "upgrade",
};

bool isHopByHop(std::string_view name, const std::vector<std::string>& listed) {
  for (const std::string_view h : kHopByHop)
    if (equalsNoCase(name, h)) return true;
  for (const std::string& t : listed)
    if (equalsNoCase(name, t)) return true;
  return false;
}

bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isValidName(std::string_view name) {
  return !name.empty() && std::all_of(name.begin(), name.end(), isTokenChar);
}

// Control characters other than tab have no place in a field value (CR or LF would even split
// the message); bytes from 0x80 up are left alone.
bool isValidValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && u != '\t') || u == 0x7f;
  });
}

// Headers by which a visitor could pose as a proxy in front of the app.
bool isForwardingHeader(std::string_view name) {
  constexpr std::string_view kNames[] = {"forwarded",       "x-real-ip",      "x-client-ip",
                                         "true-client-ip",  "client-ip",      "x-cluster-client-ip",
                                         "cf-connecting-ip", "fastly-client-ip", "x-original-forwarded-for"};
  for (const std::string_view n : kNames)
    if (equalsNoCase(name, n)) return true;
  constexpr std::string_view kPrefix = "x-forwarded-";
  return name.size() >= kPrefix.size() && equalsNoCase(name.substr(0, kPrefix.size()), kPrefix);
}

}  // namespace

std::vector<std::string> listItems(const std::vector<std::string_view>& lines) {
  std::vector<std::string> items;
  for (std::string_view v : lines) {
    for (;;) {
      const std::size_t comma = v.find(',');
      std::string_view item = v.substr(0, comma);
      while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
      while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
      std::string lowered;
      for (const char c : item) lowered.push_back(lower(c));
      items.push_back(std::move(lowered));
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return items;
}

common::HeaderMap requestHeaderMap(const boost::beast::http::fields& fields) {
  std::vector<std::string_view> connection;
  for (const auto& f : fields)
    if (equalsNoCase(f.name_string(), "connection")) connection.push_back(f.value());
  const std::vector<std::string> listed = listItems(connection);

  common::HeaderMap map;
  for (const auto& f : fields) {
    const std::string_view name = f.name_string();
    if (isHopByHop(name, listed) || !isValidValue(f.value())) continue;
    common::HeaderValues& values = map[std::string(name)];
    if (!values) values.emplace();
    values->emplace_back(f.value());
  }
  return map;
}

common::HeaderMap tunnelRequestHeaders(const boost::beast::http::fields& fields, const VisitorOrigin& origin) {
  common::HeaderMap map = requestHeaderMap(fields);
  std::erase_if(map, [](const auto& entry) {
    const std::string_view name = entry.first;
    return equalsNoCase(name, "expect") || equalsNoCase(name, "host") || isForwardingHeader(name);
  });
  const auto one = [](std::string_view v) { return common::HeaderValues(std::vector<std::string>{std::string(v)}); };
  map["Host"] = one(origin.host);
  map["X-Forwarded-For"] = one(origin.remoteIp);
  map["X-Forwarded-Proto"] = one(origin.scheme);
  map["X-Forwarded-Host"] = one(origin.host);
  return map;
}

void applyResponseHeaders(const common::HeaderMap* map, boost::beast::http::fields& out) {
  if (!map) return;
  std::vector<std::string_view> connection;
  for (const auto& [name, values] : *map)
    if (equalsNoCase(name, "connection") && values)
      for (const std::string& v : *values) connection.push_back(v);
  const std::vector<std::string> listed = listItems(connection);

  for (const auto& [name, values] : *map) {
    if (!values || !isValidName(name) || isHopByHop(name, listed) || equalsNoCase(name, "content-length"))
      continue;
    const std::string canonical = canonicalHeaderName(name);
    for (const std::string& v : *values)
      if (isValidValue(v)) out.insert(canonical, v);
  }
}

}  // namespace relay
