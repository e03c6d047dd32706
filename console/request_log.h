#pragma once
// The request log both programs print: its header and one coloured row per forwarded exchange.
// Stateless; each printed line reaches standard output in one write, so rows printed from many
// tasks at once never interleave.

#include <cstdint>
#include <string>
#include <string_view>

namespace console {

// The method padded to 6 characters, coloured when it is GET, POST, PUT, PATCH or DELETE.
std::string ColorMethod(std::string_view method);
// The status in decimal between its colour and reset.
std::string ColorStatus(std::int64_t status);
// The text cut to limit - 1 bytes plus "…" when it is longer than limit bytes.
std::string Trunc(std::string_view text, std::size_t limit);

// The formatted request-log row, line feed included (what printRow writes).
std::string FormatRow(std::string_view time, std::string_view method, std::string_view path,
                      std::int64_t status, std::int64_t durationMs, std::string_view target);
void PrintRow(std::string_view time, std::string_view method, std::string_view path,
              std::int64_t status, std::int64_t durationMs, std::string_view target);

// The local time of day as HH:MM:SS.
std::string TimeOfDay();

void PrintLogHeader();

}  // namespace console
