/*
 * Builds the text local mode shows on the console and returns it as strings, printing nothing
 * itself. BannerLines gives separate lines without newlines, taking its address from SiteUrl,
 * while the other messages carry their own line breaks. No state is shared, so the functions can
 * be called in any order.
 */
#include "client/local/banner.h"

#include "client/local/https_server.h"
#include "console/box.h"
#include "console/color.h"

namespace client::local {

namespace color = console::color;

std::string SiteUrl(std::string_view domain, std::int64_t port) {
  std::string url = "https://" + std::string(domain);
  if (port != 443) url += ":" + std::to_string(port);
  return url;
}

std::vector<std::string> BannerLines(std::string_view domain, std::int64_t port, const routing::Table& table) {
  std::vector<std::string> lines{
      "\033[1mPontivex\033[0m — local HTTPS mode",
      "",
      "Domain  : \033[32m" + SiteUrl(domain, port) + "\033[0m",
      "Listen  : " + ListenAddress(port),
      "Cert    : self-signed  \033[33m(browser → Advanced → Proceed)\033[0m",
      "Routes  :",
  };
  // With no lines from the table, the banner ends at the "Routes" heading.
  for (std::string& line : console::TableLines(table)) lines.push_back(std::move(line));
  return lines;
}

std::string AddingLine(std::string_view domain) {
  std::string line;
  // Each coloured part is reset at once, or the colour would run into the text after it.
  line.append(color::kBlue).append("[*]").append(color::kReset).append(" Adding ");
  line.append(color::kGreen).append(domain).append(color::kReset).append(" → 127.0.0.1 to /etc/hosts…\n");
  return line;
}

std::string HostsFailureBlock(std::string_view message) {
  std::string block;
  block.append(color::kRed).append("[✗]").append(color::kReset).append(" ").append(message);
  block.append("\n\n    Re-run with: sudo pontivex ... (or add to /etc/hosts manually)\n\n");
  return block;
}

std::string GeneratingLine(std::string_view domain) {
  std::string line;
  line.append(color::kBlue).append("[*]").append(color::kReset).append(" Generating self-signed cert for ");
  line.append(domain).append("…\n");
  return line;
}

std::string RemovingLine() {
  // The leading newline keeps the message off a line the cursor may still be on.
  std::string line = "\n";
  line.append(color::kCyan).append("[*]").append(color::kReset).append(" Removing /etc/hosts entry…\n");
  return line;
}

}  // namespace client::local
