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
std::vector<std::string> bannerLines(std::string_view domain, std::int64_t port, const routing::Table& table);

std::string addingLine(std::string_view domain);
std::string hostsFailureBlock(std::string_view message);
std::string generatingLine(std::string_view domain);
std::string removingLine();

}  // namespace client::local
