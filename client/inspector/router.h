#pragma once
// How the stream server answers a request, decided from its method, target and the Host and
// Origin headers alone, before anything is written.

#include <string>
#include <string_view>
#include <vector>

#include "support/http_text.h"

namespace client::inspector {

enum class RouteKind {
  kEvents,      // "/api/events": the event stream
  kHealth,      // "/health": "ok"
  kPageFile,    // "/", "/inspector.js", "/inspector.css": the viewer page; `location` names the file
  kInfo,        // "/api/info": the routes and the address the exchanges were made at
  kHar,         // "/api/har": the retained exchanges as HAR 1.2
  kReplay,      // "/api/replay": sends an exchange again (allowed only as IsReplayAllowed says)
  kNotFound,    // any other path: 404
  kRedirect,    // a path not in clean form: 301 to `location`
  kForbidden,   // not addressed to a loopback name, or sent by a web page: 403
  kBadRequest,  // a target that cannot be decoded: 400
};

struct RouteDecision {
  RouteKind kind = RouteKind::kNotFound;
  std::string location;  // for redirect: the cleaned path, escaped, with the query kept;
                         // for a page file: the file's name
};

struct RequestFacts {
  std::string_view method;
  std::string_view target;                // the request target as received
  std::vector<std::string_view> hosts;    // every Host header value
  std::vector<std::string_view> origins;  // every Origin header value
};

RouteDecision RouteRequest(const RequestFacts& request);

// The path with repeated slashes collapsed and "." and ".." segments resolved, never above the
// root; a trailing slash stays. "" and relative paths are taken from the root.
inline std::string CleanPath(std::string_view path) { return support::CleanPath(path); }

// True for 127.0.0.1, localhost, a name ending in ".localhost" and [::1], each with or without
// a port, names in any letter case.
bool IsLoopbackHost(std::string_view hostAndPort);

// False for the opaque origin "null" and for an http or https origin whose host is not a
// loopback name; origins of other schemes (desktop application shells) are allowed.
bool IsAllowedOrigin(std::string_view origin);

}  // namespace client::inspector
