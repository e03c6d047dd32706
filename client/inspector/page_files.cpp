/*
 * Picks a page file's Content-Type from its extension in any letter case; an extension not listed
 * is served as plain bytes.
 */
#include "client/inspector/page_files.h"

#include "support/http_text.h"

namespace client::inspector {

std::string_view PageContentType(std::string_view name) {
  if (support::EndsWithFold(name, ".html")) return "text/html; charset=utf-8";
  if (support::EndsWithFold(name, ".js")) return "text/javascript; charset=utf-8";
  if (support::EndsWithFold(name, ".css")) return "text/css; charset=utf-8";
  return "application/octet-stream";
}

}  // namespace client::inspector
