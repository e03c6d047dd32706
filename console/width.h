#pragma once
// How many terminal columns a line of console text takes, so that padding lines up on screen.

#include <cstddef>
#include <string>
#include <string_view>

namespace console {

// The columns the text takes on a terminal: an ANSI CSI escape sequence ("\033[" ... final byte
// 0x40-0x7E) and other control characters take none; a code point takes what the C library's
// wcwidth gives it in a UTF-8 locale (2 for East Asian wide characters and most emoji, 0 for
// combining marks, 1 for others and for a byte that is not valid UTF-8). Without a C.UTF-8 locale
// on the system every code point counts as one column. The process locale is left as it is.
std::size_t DisplayWidth(std::string_view text);

// `piece` written `times` times over: the horizontal rules of the box and the request log.
std::string Repeat(std::string_view piece, std::size_t times);

}  // namespace console
