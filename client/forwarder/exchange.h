#pragma once
// One upstream exchange: the first request and every redirect it follows, up to the final
// answer or a failure. It is owned by the transfer in flight, not by whoever started it, so a
// caller that goes away does not end it; it ends with its answer, a failure or the time-out.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "client/forwarder/outgoing_request.h"
#include "common/shared_types.h"

namespace client::forwarder {

class CurlMulti;

struct ExchangeSettings {
  std::chrono::milliseconds timeout{30000};  // one deadline for the whole chain, body included
  bool insecure = false;                     // no certificate verification at all
  std::string caPem;                         // trust anchors replacing the system's; empty: system
  std::size_t bodyLimit = 52428800;
};

struct ExchangeOutcome {
  bool answered = false;
  std::int64_t status = 0;
  common::Headers headers;  // the final answer's, names canonical; null on failure
  common::Body body;        // the body as read; on failure the error's message
  std::int64_t durationMs = 0;
  std::string requestId;    // "%p" of the exchange object
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  using Done = std::function<void(ExchangeOutcome)>;

  Exchange(OutgoingRequest first, std::shared_ptr<const ExchangeSettings> settings, Done done);
  ~Exchange();

  // Reads the clock and sends the first request. `done` is called exactly once, on the loop,
  // unless the multi is destroyed first.
  void Begin(CurlMulti& multi);

 private:
  struct Hop;
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* userp);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* userp);

  void StartHop();
  void HeadEnded();
  void HopEnded(int curlCode);
  void Fail(std::string message);
  void Answer();
  std::int64_t MillisSinceStart(std::chrono::steady_clock::time_point at) const;

  OutgoingRequest current_;
  std::shared_ptr<const ExchangeSettings> settings_;
  Done done_;
  CurlMulti* multi_ = nullptr;
  std::string initialHost_;
  int requestsSent_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point deadline_;
  std::chrono::steady_clock::time_point headAt_;
  std::unique_ptr<Hop> hop_;
};

}  // namespace client::forwarder
