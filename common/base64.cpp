#include "common/base64.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define PONTIVEX_BASE64_AVX2 1
#endif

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

#if defined(PONTIVEX_BASE64_AVX2)
// Decodes whole blocks of 32 alphabet characters into 24 bytes each (the vector method of
// Muła and Lemire), stopping before the first block that holds anything else. Each store
// writes 32 bytes, so the caller keeps 8 bytes of room beyond the 24 decoded ones: `in` has
// `n` characters and `out` room for n / 4 * 3 bytes at least plus 8. Returns the characters
// consumed; the bytes written are three quarters of that.
__attribute__((target("avx2"))) std::size_t DecodeBlocksAvx2(const unsigned char* in, std::size_t n,
                                                             char* out) {
  const __m256i lutLo = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                                         0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11,
                                         0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B,
                                         0x1B, 0x1A);
  const __m256i lutHi = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02,
                                         0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10,
                                         0x10, 0x10);
  const __m256i lutRoll = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask2F = _mm256_set1_epi8(0x2F);
  const __m256i pairMul = _mm256_set1_epi32(0x01400140);
  const __m256i quadMul = _mm256_set1_epi32(0x00011000);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2, 1,
                                        0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, -1, -1);
  std::size_t i = 0;
  for (; i + 32 <= n; i += 32) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    // Classify by nibbles: a character is in the alphabet exactly when lo & hi is zero.
    const __m256i hiNibbles = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask2F);
    const __m256i loNibbles = _mm256_and_si256(str, mask2F);
    const __m256i hi = _mm256_shuffle_epi8(lutHi, hiNibbles);
    const __m256i lo = _mm256_shuffle_epi8(lutLo, loNibbles);
    if (!_mm256_testz_si256(lo, hi)) break;
    const __m256i eq2F = _mm256_cmpeq_epi8(str, mask2F);
    str = _mm256_add_epi8(str, _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(eq2F, hiNibbles)));
    // Pack four 6-bit values into three bytes per group, then the 12-byte lanes together.
    __m256i packed = _mm256_madd_epi16(_mm256_maddubs_epi16(str, pairMul), quadMul);
    packed = _mm256_shuffle_epi8(packed, pack);
    packed = _mm256_permutevar8x32_epi32(packed, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), packed);
    out += 24;
  }
  return i;
}

const bool kHaveAvx2 = __builtin_cpu_supports("avx2");
#endif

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
#if defined(PONTIVEX_BASE64_AVX2)
    // Keep 12 characters in hand so the 32-byte stores stay inside `out` (n / 4 * 3 + 3 bytes).
    if (kHaveAvx2 && i + 44 <= n) {
      const std::size_t used = DecodeBlocksAvx2(s + i, n - i - 12, o);
      i += used;
      o += used / 4 * 3;
    }
#endif
    // Whole groups of four alphabet characters.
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
