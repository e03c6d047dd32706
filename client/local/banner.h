#pragma once
// The console lines of local mode.

#include <string>
#include <string_view>
#include <vector>

#include "routing/route.h"

namespace client::local {

// The banner handed to printBox: title, domain, listen address, certificate hint, routes.
std::vector<std::string> bannerLines(std::string_view domain, std::string_view listenAddress,
                                     const routing::Table& table);

std::string addingLine(std::string_view domain);
std::string hostsFailureBlock(std::string_view message);
std::string generatingLine(std::string_view domain);
std::string removingLine();

}  // namespace client::local
