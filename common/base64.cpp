#include "common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace common::detail {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit group, so each 3 input bytes cost two lookups.
struct PairTable {
  std::array<std::uint16_t, 4096> pairs{};
  constexpr PairTable() {
    for (unsigned v = 0; v < 4096; ++v) {
      const auto hi = static_cast<unsigned char>(kAlphabet[v >> 6]);
      const auto lo = static_cast<unsigned char>(kAlphabet[v & 63]);
      // Stored in memory order: the first character at the lower address.
      if constexpr (std::endian::native == std::endian::little) {
        pairs[v] = static_cast<std::uint16_t>(hi | lo << 8);
      } else {
        pairs[v] = static_cast<std::uint16_t>(hi << 8 | lo);
      }
    }
  }
};
constexpr PairTable kPairs;

constexpr std::uint32_t kInvalid = 0x01000000;

// One table per position in a group of four characters; each holds the decoded bits already
// shifted into place (first output byte in bits 0-7, second in 8-15, third in 16-23). A character
// outside the alphabet sets bit 24, so one OR over four lookups tells whether a group is clean.
struct DecodeTables {
  std::array<std::uint32_t, 256> d0{}, d1{}, d2{}, d3{};
  std::array<std::uint8_t, 256> value{};
  constexpr DecodeTables() {
    for (unsigned c = 0; c < 256; ++c) {
      d0[c] = d1[c] = d2[c] = d3[c] = kInvalid;
      value[c] = 0xFF;
    }
    for (unsigned v = 0; v < 64; ++v) {
      const auto c = static_cast<unsigned char>(kAlphabet[v]);
      value[c] = static_cast<std::uint8_t>(v);
      d0[c] = v << 2;
      d1[c] = (v >> 4) | ((v & 0xF) << 12);
      d2[c] = ((v >> 2) << 8) | ((v & 0x3) << 22);
      d3[c] = v << 16;
    }
  }
};
constexpr DecodeTables kDecode;

inline void Store3(char* out, std::uint32_t x) {
  out[0] = static_cast<char>(x);
  out[1] = static_cast<char>(x >> 8);
  out[2] = static_cast<char>(x >> 16);
}

inline bool IsLineBreak(unsigned char c) { return c == '\n' || c == '\r'; }

}  // namespace

void EncodeBase64To(const unsigned char* in, std::size_t n, char* out) noexcept {
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8 | in[i + 2];
    std::memcpy(out, &kPairs.pairs[v >> 12], 2);
    std::memcpy(out + 2, &kPairs.pairs[v & 0xFFF], 2);
    out += 4;
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t(in[i]) << 16 | std::uint32_t(in[i + 1]) << 8;
    out[0] = kAlphabet[v >> 18];
    out[1] = kAlphabet[(v >> 12) & 63];
    out[2] = kAlphabet[(v >> 6) & 63];
    out[3] = '=';
  }
}

bool DecodeBase64(std::string_view in, std::string& out, std::size_t& badOffset) {
  const auto* s = reinterpret_cast<const unsigned char*>(in.data());
  const std::size_t n = in.size();
  out.resize(n / 4 * 3 + 3);
  char* o = out.data();
  std::size_t i = 0;
  for (;;) {
    // Fast path: whole groups of four alphabet characters.
    while (i + 4 <= n) {
      const std::uint32_t x = kDecode.d0[s[i]] | kDecode.d1[s[i + 1]] | kDecode.d2[s[i + 2]] |
                              kDecode.d3[s[i + 3]];
      if (x & kInvalid) break;
      Store3(o, x);
      o += 3;
      i += 4;
    }
    if (i >= n) break;
    // Slow path for one group: skip line breaks, handle padding and the end of the text.
    std::uint32_t v[4] = {0, 0, 0, 0};
    int j = 0;
    while (j < 4) {
      if (i == n) {
        if (j == 0) {
          out.resize(static_cast<std::size_t>(o - out.data()));
          return true;
        }
        badOffset = n;  // incomplete group without padding
        return false;
      }
      const unsigned char c = s[i++];
      if (IsLineBreak(c)) continue;
      if (c == '=') {
        if (j < 2) {
          badOffset = i - 1;
          return false;
        }
        if (j == 2) {  // "xx=" needs a second "="
          while (i < n && IsLineBreak(s[i])) ++i;
          if (i == n || s[i] != '=') {
            badOffset = i == n ? n : i;
            return false;
          }
          ++i;
        }
        while (i < n && IsLineBreak(s[i])) ++i;
        if (i < n) {  // nothing may follow the padding
          badOffset = i;
          return false;
        }
        const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6;
        *o++ = static_cast<char>(bits >> 16);
        if (j == 3) *o++ = static_cast<char>(bits >> 8);
        out.resize(static_cast<std::size_t>(o - out.data()));
        return true;
      }
      const std::uint8_t value = kDecode.value[c];
      if (value == 0xFF) {
        badOffset = i - 1;
        return false;
      }
      v[j++] = value;
    }
    const std::uint32_t bits = v[0] << 18 | v[1] << 12 | v[2] << 6 | v[3];
    o[0] = static_cast<char>(bits >> 16);
    o[1] = static_cast<char>(bits >> 8);
    o[2] = static_cast<char>(bits);
    o += 3;
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return true;
}

}  // namespace common::detail
