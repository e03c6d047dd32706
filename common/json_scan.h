#pragma once
// Byte scanners shared by the JSON writer and reader. Each returns the index of the first byte
// in [0, n) that needs individual attention, or n when the whole run is plain. They look at 16
// bytes at a time where SSE2 is available, which keeps long Base64 strings and bodies cheap.

#include <cstddef>

namespace common::detail {

// First byte the writer must escape or check: below 0x20, '"', '\\', '<', '>', '&', or >= 0x80.
std::size_t ScanWritePlain(const char* p, std::size_t n) noexcept;
// First byte that ends or interrupts a string while only validating it: '"', '\\', below 0x20.
std::size_t ScanStringSkip(const char* p, std::size_t n) noexcept;
// First byte that ends or interrupts a string while decoding it: '"', '\\', below 0x20, >= 0x80.
std::size_t ScanStringDecode(const char* p, std::size_t n) noexcept;

}  // namespace common::detail
