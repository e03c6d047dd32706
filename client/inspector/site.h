#pragma once
// Everything the inspector server serves besides the hub's events: the page with its replay
// token, the replay entry into the forwarder, and the facts the page shows about this run (the
// route table, and the address its exchanges are made at once it is known).

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "client/inspector/replay.h"
#include "routing/route.h"

namespace client::inspector {

class InspectorHub;

class InspectorSite {
 public:
  // An empty `token` or an empty `replay` leaves replaying refused for every caller.
  InspectorSite(InspectorHub& hub, routing::Table table, std::string token, Replayer replay);

  InspectorSite(const InspectorSite&) = delete;
  InspectorSite& operator=(const InspectorSite&) = delete;

  InspectorHub& Hub() const { return hub_; }
  const std::string& Token() const { return token_; }
  const Replayer& Replay() const { return replay_; }

  // The scheme and authority users reach the exchanges at ("https://myapp.test:8443"); tunnel
  // mode learns it only when it has registered, and again after each reconnection. Safe to call
  // from any thread.
  void SetSiteUrl(std::string url);
  std::string SiteUrl() const;

  // {"routes":[{"path":P,"target":T},...],"public_url":U}: the routes in the order the forwarder
  // tries them (the first whose path matches whole segments of the request path wins).
  std::string InfoJson() const;

 private:
  InspectorHub& hub_;
  const routing::Table table_;
  const std::string token_;
  const Replayer replay_;
  mutable std::mutex mu_;
  std::string siteUrl_;  // guarded by mu_
};

}  // namespace client::inspector
