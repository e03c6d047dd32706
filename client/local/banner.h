#pragma once
// The console lines of local mode.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "routing/route.h"

namespace client::local {

// The address a browser opens: "https://<domain>", with ":<port>" unless the port is 443, the
// one https:// implies.
std::string SiteUrl(std::string_view domain, std::int64_t port);

// The banner handed to printBox: title, site address, listen address, certificate hint, routes.
std::vector<std::string> BannerLines(std::string_view domain, std::int64_t port, const routing::Table& table);

std::string AddingLine(std::string_view domain);
std::string HostsFailureBlock(std::string_view message);
std::string GeneratingLine(std::string_view domain);
std::string RemovingLine();

}  // namespace client::local
