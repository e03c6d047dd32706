/*
 * Builds the request that answers a redirect, using libcurl's URL functions to resolve the new
 * address. FollowRedirect copies the current request, changes URL, method and body as the status
 * asks, and then compares HostOf the new URL with the first host to decide whether credentials
 * stay. When its result is passed in for the next hop, a header removed earlier stays gone.
 */
#include "client/forwarder/redirect.h"

#include <memory>

#include <curl/curl.h>

#include "support/format.h"

namespace client::forwarder {

namespace {

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool IsDomainOrSubdomain(const std::string& sub, const std::string& parent) {
  if (sub == parent) return true;
  // The dot check keeps whole labels: for the parent "example.com", "api.example.com" has '.' at
  // index 3 and matches, while "badexample.com" has 'd' at index 2 and does not.
  return sub.size() > parent.size() && sub.ends_with(parent) && sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace

bool IsFollowedRedirect(long status) noexcept {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string HostOf(const std::string& url) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) return {};
  char* host = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return {};
  std::string out = Lower(host);
  curl_free(host);
  return out;
}

support::Result<OutgoingRequest> FollowRedirect(const OutgoingRequest& current, long status,
                                                std::string_view location, const std::string& initialHost) {
  UrlHandle handle(curl_url(), &curl_url_cleanup);
  const auto fail = [&](const char* why) {
    return support::Error("failed to parse Location header " + support::Quote(location) + ": " + why);
  };
  if (!handle) return fail("out of memory");
  if (curl_url_set(handle.get(), CURLUPART_URL, current.url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK) {
    return fail("bad base URL");
  }
  // Setting a relative reference on a handle that holds a URL resolves it against that URL.
  const std::string locationText(location);
  // A CURLUcode of zero is success, so a true condition here means failure.
  if (CURLUcode rc = curl_url_set(handle.get(), CURLUPART_URL, locationText.c_str(), CURLU_PATH_AS_IS)) {
    return fail(curl_url_strerror(rc));
  }
  char* resolved = nullptr;
  if (CURLUcode rc = curl_url_get(handle.get(), CURLUPART_URL, &resolved, 0)) return fail(curl_url_strerror(rc));
  OutgoingRequest next = current;
  next.url = resolved;
  curl_free(resolved);

  if (status == 301 || status == 302 || status == 303) {
    if (next.method != "GET" && next.method != "HEAD") {
      next.method = "GET";
    }
    // The body goes for GET and HEAD as well; 307 and 308 skip this block and keep it.
    next.body = nullptr;
  }
  if (!IsDomainOrSubdomain(HostOf(next.url), initialHost)) {
    for (const char* name : {"Authorization", "Www-Authenticate", "Cookie", "Cookie2"}) next.Remove(name);
  }
  return next;
}

}  // namespace client::forwarder
