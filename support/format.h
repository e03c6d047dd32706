#pragma once
// The text formatting that messages and the console need: quoting with escapes, padding counted in
// code points, right-aligned integers and pointer-style identities.

#include <cstdint>
#include <string>
#include <string_view>

namespace support {

// The text in double quotes with backslash escapes. Printable characters stay as they are;
// \a \b \f \n \r \t \v, \\ and \" use their short forms; other control and invisible characters
// become \xNN, \uNNNN or \UNNNNNNNN; a byte that is not valid UTF-8 becomes \xNN.
std::string Quote(std::string_view text);

// The text followed by spaces until it holds `width` code points (an invalid
// UTF-8 byte counts as one). Never cuts a longer text.
std::string PadRight(std::string_view text, std::size_t width);
void AppendPadRight(std::string& out, std::string_view text, std::size_t width);

// The decimal integer right-aligned in `width` columns, never cut.
std::string PadInt(std::int64_t value, std::size_t width);

// A pointer-style identity: "0x" and lower-case hexadecimal digits without leading zeros.
std::string FormatId(std::uintptr_t id);
inline std::string FormatPointer(const void* p) { return FormatId(reinterpret_cast<std::uintptr_t>(p)); }

}  // namespace support
