/*
 * Turns configured tokens into a set of SHA-256 digests and checks offered tokens against it. The
 * text and file builders trim each entry and hash it through Add, so the set holds no token text.
 * Accepts hashes its argument untrimmed, so a token offered with stray whitespace doesn't match
 * its trimmed entry.
 */
#include "relay/tokens.h"

#include <fstream>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace relay {

namespace {

std::string_view Trim(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  const std::size_t first = s.find_first_not_of(kSpace);
  if (first == std::string_view::npos) return {};
  const std::size_t last = s.find_last_not_of(kSpace);
  return s.substr(first, last - first + 1);
}

}  // namespace

std::string TokenFingerprint(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Four digest bytes give eight hex digits (0x3f becomes "3f"), so different tokens can share a
  // fingerprint.
  for (int i = 0; i < 4; ++i) {
    out += kHex[d[i] >> 4];
    out += kHex[d[i] & 15];
  }
  return out;
}

std::string TokenKey(std::string_view token) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d);
  // The explicit length keeps zero bytes in the raw digest from cutting the key short.
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

TokenSet TokenSet::AnyToken() {
  TokenSet set;
  set.any_ = true;
  return set;
}

void TokenSet::Add(std::string_view token) {
  Digest d;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), d.data());
  digests_.push_back(d);
}

TokenSet TokenSet::FromLines(std::string_view text) {
  TokenSet set;
  while (!text.empty()) {
    const std::size_t nl = text.find('\n');
    const std::string_view line = Trim(text.substr(0, nl));
    // On a last line without '\n', npos + 1 would wrap to 0 and the loop would read the same text
    // forever.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    set.Add(line);
  }
  return set;
}

TokenSet TokenSet::FromList(std::string_view text) {
  TokenSet set;
  while (true) {
    const std::size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    if (!item.empty()) set.Add(item);
    // Tested after the add so that the last item counts: "a,,b" gives two tokens.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return set;
}

support::Result<TokenSet> TokenSet::FromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return support::Error("tokens: cannot open " + path);
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return support::Error("tokens: cannot read " + path);
  return FromLines(text.str());
}

bool TokenSet::Accepts(std::string_view token) const {
  if (any_) return true;
  Digest offered;
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), offered.data());
  int matches = 0;
  // Every digest is compared, with no early exit, so timing doesn't show which one matched.
  for (const Digest& d : digests_) matches |= CRYPTO_memcmp(d.data(), offered.data(), d.size()) == 0;
  return matches != 0;
}

}  // namespace relay
