#pragma once
// Standard Base64 (RFC 4648, section 4) with "=" padding, in the forms the protocol uses.

#include <cstddef>
#include <string>
#include <string_view>

namespace common::detail {

// Writes the Base64 form of `in` to `out`, which must have room for (n + 2) / 3 * 4 bytes.
void EncodeBase64To(const unsigned char* in, std::size_t n, char* out) noexcept;

// Decodes padded Base64, skipping line feeds and carriage returns anywhere. Padding may stand only
// at the very end (line breaks aside); an incomplete final group, a misplaced "=", or any other
// character fails. Bits below the last full byte are ignored. On failure returns false and sets
// `badOffset` to the offset of the offending input byte; `out` is then unspecified.
bool DecodeBase64(std::string_view in, std::string& out, std::size_t& badOffset);

}  // namespace common::detail
