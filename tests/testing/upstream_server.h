#pragma once
// A small HTTP/1.1 upstream for tests: it listens on 127.0.0.1 (port 0, read back), runs on a
// thread and io_context of its own, hands every request to a handler as received (method,
// target, header lines in order and with their original spelling, body) and writes the reply
// the handler returns. Optionally serves TLS with a test certificate (testing/test_cert.h).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace testutil {

using HeaderLines = std::vector<std::pair<std::string, std::string>>;

struct RawRequest {
  std::string method;
  std::string target;
  HeaderLines headers;  // in the order received, names spelled as received
  std::string body{};

  // Every value of the header, matched case-insensitively, in order.
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const { return !Values(name).empty(); }
  // The first value, or "" when absent.
  std::string Header(std::string_view name) const;
};

struct Reply {
  int status = 200;
  // Written as given. Without Content-Length or Transfer-Encoding, a Content-Length that matches
  // the body is added.
  HeaderLines headers{};
  std::string body{};
  std::chrono::milliseconds delay{0};  // wait this long before answering
  bool neverAnswer = false;            // keep the connection open and silent until Stop
  // Bytes written as-is instead of a formatted response; the connection is closed afterwards,
  // or, with holdOpen, kept open and silent until Stop (a body that never completes).
  std::optional<std::string> raw{};
  bool holdOpen = false;
  bool close = false;  // close the connection after this reply
};

using Handler = std::function<Reply(const RawRequest&)>;

struct UpstreamOptions {
  bool tls = false;  // serve HTTPS with a test certificate for "localhost" and 127.0.0.1
};

class UpstreamServer {
 public:
  explicit UpstreamServer(Handler handler, UpstreamOptions options = {});
  ~UpstreamServer();
  UpstreamServer(const UpstreamServer&) = delete;
  UpstreamServer& operator=(const UpstreamServer&) = delete;

  std::uint16_t Port() const;
  // The certificate in PEM form (empty without TLS), for clients that must trust it.
  const std::string& CertificatePem() const;

  // Accepted connections and answered-or-pending requests so far.
  int Connections() const;
  // Connections whose socket the upstream has closed, after its reply or the client's end.
  int ClosedConnections() const;
  int RequestCount() const;
  // Copies of every request received so far, in arrival order.
  std::vector<RawRequest> Requests() const;

  // Closes the listener and every connection and joins the thread. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace testutil
