#pragma once
// A blocking libcurl client for the local HTTPS server tests: it trusts the server's own
// certificate and resolves the test domain to 127.0.0.1 without any hosts file.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace localtest {

struct ClientRequest {
  std::string method = "GET";
  std::string path = "/";
  std::string body;
  bool http2 = true;  // offer h2 and http/1.1 through ALPN; false offers only http/1.1
  std::vector<std::string> headers;  // "Name: value"
};

struct ClientResponse {
  int curlCode = -1;
  long status = 0;
  long httpVersion = 0;  // 2 for HTTP/2, 11 for HTTP/1.1
  long newConnections = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // final response, as received
  std::string body;

  std::vector<std::string> Values(const std::string& lowerName) const;
};

class HttpsClient {
 public:
  // An empty caPem turns certificate verification off.
  HttpsClient(std::string domain, std::uint16_t port, std::string caPem);
  ~HttpsClient();
  HttpsClient(const HttpsClient&) = delete;
  HttpsClient& operator=(const HttpsClient&) = delete;

  // Requests on one client reuse its connection when the server keeps it open.
  ClientResponse Fetch(const ClientRequest& request);

 private:
  std::string domain_;
  std::uint16_t port_;
  std::string caPem_;
  void* easy_;
};

}  // namespace localtest
