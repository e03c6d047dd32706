#pragma once
// The console picture both modes share: the framed banner, the request-log header and one
// coloured row per forwarded exchange. Stateless; each printed line reaches standard output in
// one write, so rows printed from many tasks at once never interleave.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace routing { class Table; }

namespace client::console {

namespace color {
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
}  // namespace color

// The method padded to 6 characters, coloured when it is GET, POST, PUT, PATCH or DELETE.
std::string colorMethod(std::string_view method);
// The status in decimal between its colour and reset.
std::string colorStatus(std::int64_t status);
// The text cut to limit - 1 bytes plus "…" when it is longer than limit bytes.
std::string trunc(std::string_view text, std::size_t limit);

// The formatted request-log row, line feed included (what printRow writes).
std::string formatRow(std::string_view time, std::string_view method, std::string_view path,
                      std::int64_t status, std::int64_t durationMs, std::string_view target);
void printRow(std::string_view time, std::string_view method, std::string_view path,
              std::int64_t status, std::int64_t durationMs, std::string_view target);

// The local time of day as HH:MM:SS.
std::string timeOfDay();

void printLogHeader();
std::vector<std::string> tableLines(const routing::Table& table);
void printBox(const std::vector<std::string>& lines);

}  // namespace client::console
