/*
 * Finds how far a run of text bytes can be taken as a block before one of them needs a closer
 * look. The three scanners share one shape: a loop over 16-byte blocks where SSE2 is compiled in,
 * then a byte loop for the tail, or for the whole run without SSE2. They differ in their stop
 * sets, which are stated once per loop; the two statements must agree, or a byte's treatment would
 * depend on its position.
 */
#include "common/json_scan.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace common::detail {
namespace {

inline bool NeedsWriteAttention(unsigned char c) {
  return c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&';
}

#if defined(__SSE2__)
// The mask must not be zero, since __builtin_ctz(0) is undefined; the scanners test it first.
inline unsigned Lowest(unsigned mask) { return static_cast<unsigned>(__builtin_ctz(mask)); }
#endif

}  // namespace

std::size_t ScanWritePlain(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
  const __m128i space = _mm_set1_epi8(0x20);
  // The bound keeps a load from passing the end: with n = 20 one block is read and the last 4
  // bytes go to the byte loop.
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed compare: bytes >= 0x80 are negative, so "< 0x20" also catches non-ASCII.
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, lt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, gt));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, amp));
    // Bit k of the mask stands for byte k, so the lowest set bit is the earliest hit: byte 5 of
    // the second block returns 16 + 5 = 21.
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + Lowest(mask);
  }
#endif
  for (; i < n; ++i) {
    if (NeedsWriteAttention(static_cast<unsigned char>(p[i]))) return i;
  }
  return n;
}

std::size_t ScanStringSkip(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned "v <= 0x1F": min(v, 0x1F) == v.
    __m128i hit = _mm_cmpeq_epi8(_mm_min_epu8(v, control), v);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + Lowest(mask);
  }
#endif
  // Bytes from 0x80 up pass here as they do above, where min(0xC3, 0x1F) is 0x1F and so differs
  // from 0xC3.
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c == '"' || c == '\\') return i;
  }
  return n;
}

std::size_t ScanStringDecode(const char* p, std::size_t n) noexcept {
  std::size_t i = 0;
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    __m128i hit = _mm_cmplt_epi8(v, space);
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, quote));
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, backslash));
    if (const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit))) return i + Lowest(mask);
  }
#endif
  for (; i < n; ++i) {
    const auto c = static_cast<unsigned char>(p[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return i;
  }
  return n;
}

}  // namespace common::detail
