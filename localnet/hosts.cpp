#include "localnet/hosts.h"

#include <string>
#include <vector>

#include "localnet/file_io.h"
#include "support/format.h"
#include "support/utf8.h"

namespace localnet {

namespace {

bool isWhiteSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool isControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// The presence test works on the whole text, not on lines: any of the three neighbourhoods
// counts, wherever it stands (comments and other addresses included).
bool domainPresent(std::string_view text, std::string_view domain) {
  const std::string d(domain);
  return text.find(" " + d + " ") != std::string_view::npos ||
         text.find("\t" + d + " ") != std::string_view::npos ||
         text.find(" " + d + "\n") != std::string_view::npos;
}

// Lines end at "\n"; one "\r" before it (or at the end of an unterminated last line) is
// dropped; an empty text has no lines. Lines of any length are kept whole, so no line after a
// very long one is ever lost.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool terminated = end != std::string_view::npos;
    if (!terminated) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = terminated ? end + 1 : end;
  }
  return lines;
}

}  // namespace

std::string hostsLine(std::string_view domain) {
  std::string line = "127.0.0.1 ";
  line.append(domain).append(" ").append(kHostsMarker);
  return line;
}

support::Error validateDomain(std::string_view domain) {
  for (std::size_t pos = 0; pos < domain.size();) {
    const support::DecodedRune r = support::DecodeRune(domain, pos);
    if (r.valid && (isWhiteSpace(r.rune) || isControl(r.rune) || r.rune == '#')) {
      return support::Error("invalid domain " + support::Quote(domain) +
                            ": white space, control characters and \"#\" are not allowed");
    }
    pos += r.size;
  }
  return {};
}

support::Result<CleanupAction> EnsureHostsEntry(std::string_view domain) {
  return ensureHostsEntryAt(std::string(kHostsPath), domain);
}

support::Result<CleanupAction> ensureHostsEntryAt(const std::string& path, std::string_view domain) {
  if (support::Error invalid = validateDomain(domain)) return invalid;
  const std::string line = hostsLine(domain);

  auto text = readWholeFile(path);
  if (!text) return support::Error::Wrap("read /etc/hosts: ", text.error(), " (try running with sudo)");
  if (domainPresent(*text, domain)) return CleanupAction([] {});

  if (support::Error err = appendToExistingFile(path, "\n" + line + "\n")) {
    return support::Error::Wrap("write /etc/hosts: ", err, " (try running with sudo)");
  }
  return CleanupAction([path, d = std::string(domain)] { removeHostsEntry(path, d); });
}

void removeHostsEntry(const std::string& path, std::string_view domain) {
  auto text = readWholeFile(path);
  if (!text) return;
  std::string kept;
  kept.reserve(text->size());
  bool first = true;
  for (std::string_view line : splitLines(*text)) {
    if (line.find(domain) != std::string_view::npos && line.find(kHostsMarker) != std::string_view::npos) continue;
    if (!first) kept.push_back('\n');
    kept.append(line);
    first = false;
  }
  kept.push_back('\n');
  rewriteFileInPlace(path, kept);
}

}  // namespace localnet
