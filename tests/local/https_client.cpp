/*
 * Performs blocking HTTPS requests on one curl easy handle and gathers each answer into a
 * ClientResponse. Fetch sets the options and starts the transfer, during which curl calls the two
 * collectors with the response as their user pointer. The handle outlives each Fetch, so open
 * connections carry over to the next call, but so do options, and whatever depends on the request
 * has to be set anew each time.
 */
#include "https_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>

namespace localtest {

namespace {

std::string Lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

size_t CollectBody(char* data, size_t size, size_t count, void* user) {
  static_cast<ClientResponse*>(user)->body.append(data, size * count);
  // Returning any other number than was received makes curl abort the transfer.
  return size * count;
}

// Keeps the header lines of the last response only (interim 100 Continue ones are dropped).
size_t CollectHeader(char* data, size_t size, size_t count, void* user) {
  auto& response = *static_cast<ClientResponse*>(user);
  std::string line(data, size * count);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.rfind("HTTP/", 0) == 0) {
    response.headers.clear();
  } else if (const auto colon = line.find(':'); colon != std::string::npos) {
    std::string value = line.substr(colon + 1);
    // For a value of spaces alone find_first_not_of gives npos, and erase then empties it.
    value.erase(0, value.find_first_not_of(' '));
    response.headers.emplace_back(line.substr(0, colon), value);
  }
  return size * count;
}

}  // namespace

std::vector<std::string> ClientResponse::Values(const std::string& lowerName) const {
  std::vector<std::string> out;
  for (const auto& [name, value] : headers)
    if (Lower(name) == lowerName) out.push_back(value);
  return out;
}

HttpsClient::HttpsClient(std::string domain, std::uint16_t port, std::string caPem)
    : domain_(std::move(domain)), port_(port), caPem_(std::move(caPem)), easy_(curl_easy_init()) {}

HttpsClient::~HttpsClient() { curl_easy_cleanup(static_cast<CURL*>(easy_)); }

ClientResponse HttpsClient::Fetch(const ClientRequest& request) {
  CURL* easy = static_cast<CURL*>(easy_);
  ClientResponse response;
  const std::string url = "https://" + domain_ + ":" + std::to_string(port_) + request.path;
  const std::string resolve = domain_ + ":" + std::to_string(port_) + ":127.0.0.1";
  curl_slist* resolves = curl_slist_append(nullptr, resolve.c_str());
  curl_slist* headers = nullptr;
  for (const std::string& h : request.headers) headers = curl_slist_append(headers, h.c_str());

  curl_blob ca{const_cast<char*>(caPem_.data()), caPem_.size(), CURL_BLOB_COPY};
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_RESOLVE, resolves);
  if (caPem_.empty()) {
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 0L);
  } else {
    curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &ca);
  }
  // Without this curl would resolve "/a/../b" to "/b" before the server saw it.
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, request.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(easy, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  if (!request.body.empty()) {
    // Curl keeps only the pointer; the caller's request outlives the transfer, so the bytes stay
    // valid.
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
  } else {
    // Takes the handle out of the POST mode an earlier request with a body left behind. It also
    // clears NOBODY, so that option has to be set again for HEAD.
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(easy, CURLOPT_NOBODY, request.method == "HEAD" ? 1L : 0L);
  }
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, CollectBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, CollectHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &response);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, 10000L);

  response.curlCode = curl_easy_perform(easy);
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &response.httpVersion);
  curl_easy_getinfo(easy, CURLINFO_NUM_CONNECTS, &response.newConnections);
  // Turns curl's constants into 2 and 11; anything else, such as no response at all, becomes 0.
  response.httpVersion = response.httpVersion == CURL_HTTP_VERSION_2_0 ? 2 : response.httpVersion == CURL_HTTP_VERSION_1_1 ? 11 : 0;
  // Curl uses the lists by pointer, so they are freed only after the transfer.
  curl_slist_free_all(resolves);
  curl_slist_free_all(headers);
  return response;
}

}  // namespace localtest
