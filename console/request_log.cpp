/*
 * Builds the coloured rows of the request log and its heading. FormatRow assembles a row from its
 * pieces: method and status painted by their helpers, the path cut and then padded to a fixed
 * field. PrintRow and PrintLogHeader hand the text to standard output. No state is kept between
 * calls, but the heading's spacing must follow FormatRow's field widths.
 */
#include "console/request_log.h"

#include <ctime>

#include "console/color.h"
#include "console/width.h"
#include "support/format.h"
#include "support/output.h"

namespace console {

std::string ColorMethod(std::string_view method) {
  // Padding comes before painting, so the escape bytes are not counted in the six columns.
  const std::string padded = support::PadRight(method, 6);
  std::string_view c;
  if (method == "GET") c = color::kCyan;
  else if (method == "POST") c = color::kBlue;
  else if (method == "PUT") c = color::kOrange;
  else if (method == "PATCH") c = color::kMagenta;
  else if (method == "DELETE") c = color::kRed;
  else return padded;
  return std::string(c) + padded + std::string(color::kReset);
}

// The first bound above the status wins: 101 and 204 are green, 304 cyan, 404 yellow, 500 and up
// red.
std::string ColorStatus(std::int64_t status) {
  std::string_view c = status < 300 ? color::kGreen
                       : status < 400 ? color::kCyan
                       : status < 500 ? color::kYellow
                                      : color::kRed;
  return std::string(c) + std::to_string(status) + std::string(color::kReset);
}

std::string Trunc(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // The zero test keeps limit - 1 from wrapping around; with limit 42, a 50-byte path keeps 41
  // bytes before the ellipsis.
  std::string out(text.substr(0, limit == 0 ? 0 : limit - 1));
  out += "…";
  return out;
}

std::string FormatRow(std::string_view time, std::string_view method, std::string_view path,
                      std::int64_t status, std::int64_t durationMs, std::string_view target) {
  std::string row;
  row.reserve(160);
  row.append(color::kDim).append(time).append(color::kReset).append("  ");
  row.append(ColorMethod(method)).append("  ");
  support::AppendPadRight(row, Trunc(path, 42), 42);
  row.append("  ").append(ColorStatus(status)).append("  ");
  row.append(color::kDim).append(support::PadInt(durationMs, 4)).append("ms").append(color::kReset);
  row.append("  ").append(color::kGrey).append("→ ").append(target).append(color::kReset).append("\n");
  return row;
}

void PrintRow(std::string_view time, std::string_view method, std::string_view path,
              std::int64_t status, std::int64_t durationMs, std::string_view target) {
  support::WriteStdout(FormatRow(time, method, path, status, durationMs, target));
}

std::string TimeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  // localtime_r fills the caller's own tm, where localtime would share one buffer between threads.
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

void PrintLogHeader() {
  std::string header(color::kDim);
  // TIME and six spaces span the 8-character time and its gap of two; METHOD and two spaces span
  // the padded method.
  header.append("TIME      METHOD  ");
  support::AppendPadRight(header, "PATH", 42);
  header.append("  STS   DUR    TARGET").append(color::kReset).append("\n");
  support::WriteStdout(header);
  support::WriteStdout(Repeat("─", 100) + "\n");
}

}  // namespace console
