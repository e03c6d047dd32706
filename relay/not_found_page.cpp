/*
 * Builds the 404 page as one string; the requested name goes through EscapeHtml first, because it
 * lands inside markup twice.
 */
#include "relay/not_found_page.h"

namespace relay {

std::string EscapeHtml(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      // Everything else is copied byte by byte, so UTF-8 sequences pass unchanged.
      default: out.push_back(c);
    }
  }
  return out;
}

std::string NotFoundPage(std::string_view name) {
  const std::string safe = EscapeHtml(name);
  return "<!doctype html>\n<html><head><meta charset=\"utf-8\"><title>No tunnel</title></head>\n"
         "<body><h1>No tunnel for " + safe + "</h1>\n"
         "<p>No pontivex client is connected as <b>" + safe + "</b> on this relay right now.</p>\n"
         "</body></html>\n";
}

}  // namespace relay
