#pragma once
// Drives a real Proxy on its own io_context against real upstreams, capturing the events it
// publishes instead of sending them to the hub.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client/forwarder/proxy.h"
#include "client/forwarder/proxy_options.h"
#include "common/inspector_event.h"
#include "routing/route.h"

namespace forwarder_test {

using client::forwarder::ForwardRequest;
using client::forwarder::ForwardResult;
using common::InspectorEvent;

inline routing::Table OneRule(std::string prefix, int port, std::string scheme = "http") {
  return routing::NewTable({routing::Rule{std::move(prefix), port, std::move(scheme)}});
}

inline ForwardRequest Request(std::string method, std::string path, common::HeaderMap headers = {},
                              std::optional<std::string> body = std::nullopt, std::string remote = "192.0.2.10") {
  ForwardRequest req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.headers = common::MakeHeaders(std::move(headers));
  req.body = body ? common::MakeBody(std::move(*body)) : nullptr;
  req.remote = std::move(remote);
  return req;
}

// Runs one Forward and hands its result to `sink`. Everything the coroutine uses is a parameter,
// so it lives in the coroutine frame (a lambda's captures would end with the co_spawn call).
inline boost::asio::awaitable<void> ForwardInto(std::shared_ptr<client::forwarder::Proxy> proxy,
                                                ForwardRequest request,
                                                std::function<void(ForwardResult)> sink) {
  sink(co_await proxy->Forward(std::move(request)));
}

struct Harness {
  explicit Harness(const routing::Table& table, client::forwarder::ProxyOptions options = {}, bool insecure = false) {
    options.publish = [this](common::InspectorEvent event) { events.push_back(std::move(event)); };
    proxy = client::forwarder::NewProxy(io, table, insecure, std::move(options));
  }

  // Runs the loop until every forward started here has returned, then once more for the
  // publishing tasks they started.
  void RunUntil(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    io.restart();
    while (!done() && std::chrono::steady_clock::now() < deadline) io.run_one_for(std::chrono::milliseconds(50));
    io.poll();
  }

  ForwardResult Forward(ForwardRequest request) {
    std::optional<ForwardResult> out;
    boost::asio::co_spawn(io, ForwardInto(proxy, std::move(request), [&](ForwardResult r) { out = std::move(r); }),
                          boost::asio::detached);
    RunUntil([&] { return out.has_value(); });
    if (!out) throw std::runtime_error("forward did not return");
    return *out;
  }

  boost::asio::io_context io{1};
  std::vector<common::InspectorEvent> events;
  std::shared_ptr<client::forwarder::Proxy> proxy;
};

inline std::string BodyOf(const ForwardResult& r) { return r.body ? *r.body : std::string("<null>"); }

// The values stored under `name` in a result's header map; empty when absent.
inline std::vector<std::string> ValuesOf(const common::Headers& headers, const std::string& name) {
  if (!headers) return {};
  auto it = headers->find(name);
  if (it == headers->end() || !it->second) return {};
  return *it->second;
}

}  // namespace forwarder_test
