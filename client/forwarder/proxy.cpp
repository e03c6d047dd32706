// Placeholder until the forwarder lands: every request fails as an upstream failure would.
#include "client/forwarder/proxy.h"

#include "routing/route.h"

namespace client::forwarder {

namespace {
class PendingProxy final : public Proxy {
 public:
  explicit PendingProxy(routing::Table table) : table_(std::move(table)) {}
  boost::asio::awaitable<ForwardResult> Forward(ForwardRequest request) override {
    const routing::Rule* rule = table_.Match(request.path);
    if (!rule) co_return ForwardResult{502, nullptr, common::MakeBody("no route matched: " + request.path), "—", 0};
    co_return ForwardResult{502, nullptr, common::MakeBody("upstream: not available yet"), rule->Target(), 0};
  }

 private:
  routing::Table table_;
};
}  // namespace

std::shared_ptr<Proxy> NewProxy(boost::asio::io_context&, const routing::Table& table, bool) {
  return std::make_shared<PendingProxy>(table);
}

}  // namespace client::forwarder
