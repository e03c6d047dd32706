#include "localnet/hosts.h"

#include <string>

#include "localnet/file_io.h"
#include "support/format.h"
#include "support/utf8.h"

namespace localnet {

namespace {

bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsControl(char32_t r) { return r < 0x20 || (r >= 0x7F && r <= 0x9F); }

// The presence test works on the whole text, not on lines: any of the three neighbourhoods
// counts, wherever it stands (comments and other addresses included).
bool DomainPresent(std::string_view text, std::string_view domain) {
  const std::string d(domain);
  return text.find(" " + d + " ") != std::string_view::npos ||
         text.find("\t" + d + " ") != std::string_view::npos ||
         text.find(" " + d + "\n") != std::string_view::npos;
}

// Where the last whole line equal to `line` starts, or npos; `end` is set just past its ending.
// A whole line starts at the beginning of the text or after "\n" and ends with "\n", "\r\n" or
// the end of the text.
std::size_t FindWholeLine(std::string_view text, std::string_view line, std::size_t& end) {
  for (std::size_t at = text.rfind(line); at != std::string_view::npos;
       at = at == 0 ? std::string_view::npos : text.rfind(line, at - 1)) {
    if (at != 0 && text[at - 1] != '\n') continue;
    const std::string_view rest = text.substr(at + line.size());
    std::size_t ending = std::string_view::npos;
    if (rest.empty()) ending = 0;
    else if (rest.starts_with('\n')) ending = 1;
    else if (rest.starts_with("\r\n")) ending = 2;
    if (ending == std::string_view::npos) continue;
    end = at + line.size() + ending;
    return at;
  }
  return std::string_view::npos;
}

}  // namespace

std::string HostsLine(std::string_view domain) {
  std::string line = "127.0.0.1 ";
  line.append(domain).append(" ").append(kHostsMarker);
  return line;
}

support::Error ValidateDomain(std::string_view domain) {
  for (std::size_t pos = 0; pos < domain.size();) {
    const support::DecodedRune r = support::DecodeRune(domain, pos);
    if (r.valid && (IsWhiteSpace(r.rune) || IsControl(r.rune) || r.rune == '#')) {
      return support::Error("invalid domain " + support::Quote(domain) +
                            ": white space, control characters and \"#\" are not allowed");
    }
    pos += r.size;
  }
  return {};
}

support::Result<CleanupAction> EnsureHostsEntry(std::string_view domain) {
  return EnsureHostsEntryAt(std::string(kHostsPath), domain);
}

support::Result<CleanupAction> EnsureHostsEntryAt(const std::string& path, std::string_view domain) {
  if (support::Error invalid = ValidateDomain(domain)) return invalid;

  auto text = ReadWholeFile(path);
  if (!text) return support::Error::Wrap("read /etc/hosts: ", text.error(), " (try running with sudo)");
  if (DomainPresent(*text, domain)) return CleanupAction([] {});

  // A last line without its line feed is ended first, so the marked line stands on its own.
  const bool separator = !text->empty() && text->back() != '\n';
  std::string appended = separator ? "\n" : "";
  appended.append(HostsLine(domain)).push_back('\n');
  if (support::Error err = AppendToExistingFile(path, appended)) {
    return support::Error::Wrap("write /etc/hosts: ", err, " (try running with sudo)");
  }
  return CleanupAction([path, d = std::string(domain), separator] { RemoveHostsEntry(path, d, separator); });
}

void RemoveHostsEntry(const std::string& path, std::string_view domain, bool addedSeparator) {
  auto text = ReadWholeFile(path);
  if (!text) return;
  std::size_t end = 0;
  std::size_t start = FindWholeLine(*text, HostsLine(domain), end);
  if (start == std::string::npos) return;
  // The separating line feed goes only while nothing follows the marked line: a line added
  // after it by someone else still needs the line feed that ends the line before.
  if (addedSeparator && end == text->size() && start > 0 && (*text)[start - 1] == '\n') --start;
  text->erase(start, end - start);
  RewriteFileInPlace(path, *text);
}

}  // namespace localnet
