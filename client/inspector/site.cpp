/*
 * Holds the facts about this run and renders them as JSON for the page. The table, token and
 * replayer are fixed at construction and read without a lock; only the site URL changes, under the
 * mutex.
 */
#include "client/inspector/site.h"

#include <utility>

#include "common/json_writer.h"

namespace client::inspector {

InspectorSite::InspectorSite(InspectorHub& hub, routing::Table table, std::string token, Replayer replay)
    : hub_(hub), table_(std::move(table)), token_(std::move(token)), replay_(std::move(replay)) {}

void InspectorSite::SetSiteUrl(std::string url) {
  std::lock_guard lock(mu_);
  siteUrl_ = std::move(url);
}

std::string InspectorSite::SiteUrl() const {
  std::lock_guard lock(mu_);
  return siteUrl_;
}

std::string InspectorSite::InfoJson() const {
  std::string text;
  common::JsonWriter out(text);
  out.BeginObject();
  out.Key("routes");
  out.BeginArray();
  for (const routing::Rule& rule : table_.Rules()) {
    out.BeginObject();
    out.Key("path");
    out.String(rule.prefix);
    out.Key("target");
    out.String(rule.Target());
    out.EndObject();
  }
  out.EndArray();
  out.Key("public_url");
  // SiteUrl locks the non-recursive mutex itself, so this method must not hold it; the text is
  // empty until SetSiteUrl runs.
  out.String(SiteUrl());
  out.EndObject();
  return text;
}

}  // namespace client::inspector
