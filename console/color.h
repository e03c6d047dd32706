#pragma once
// The ANSI colour codes every console line of both programs is painted with.

#include <string_view>

namespace console::color {

inline constexpr std::string_view reset = "\033[0m";
inline constexpr std::string_view bold = "\033[1m";
inline constexpr std::string_view dim = "\033[2m";
inline constexpr std::string_view red = "\033[31m";
inline constexpr std::string_view green = "\033[32m";
inline constexpr std::string_view yellow = "\033[33m";
inline constexpr std::string_view blue = "\033[34m";
inline constexpr std::string_view magenta = "\033[35m";
inline constexpr std::string_view cyan = "\033[36m";
inline constexpr std::string_view grey = "\033[90m";
inline constexpr std::string_view orange = "\033[38;5;208m";

}  // namespace console::color
