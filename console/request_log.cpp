#include "console/request_log.h"

#include <ctime>

#include "console/color.h"
#include "support/format.h"
#include "support/output.h"

namespace console {

namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out.append(piece);
  return out;
}

}  // namespace

std::string colorMethod(std::string_view method) {
  const std::string padded = support::PadRight(method, 6);
  std::string_view c;
  if (method == "GET") c = color::cyan;
  else if (method == "POST") c = color::blue;
  else if (method == "PUT") c = color::orange;
  else if (method == "PATCH") c = color::magenta;
  else if (method == "DELETE") c = color::red;
  else return padded;
  return std::string(c) + padded + std::string(color::reset);
}

std::string colorStatus(std::int64_t status) {
  std::string_view c = status < 300 ? color::green
                       : status < 400 ? color::cyan
                       : status < 500 ? color::yellow
                                      : color::red;
  return std::string(c) + std::to_string(status) + std::string(color::reset);
}

std::string trunc(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  std::string out(text.substr(0, limit == 0 ? 0 : limit - 1));
  out += "…";
  return out;
}

std::string formatRow(std::string_view time, std::string_view method, std::string_view path,
                      std::int64_t status, std::int64_t durationMs, std::string_view target) {
  std::string row;
  row.reserve(160);
  row.append(color::dim).append(time).append(color::reset).append("  ");
  row.append(colorMethod(method)).append("  ");
  support::AppendPadRight(row, trunc(path, 42), 42);
  row.append("  ").append(colorStatus(status)).append("  ");
  row.append(color::dim).append(support::PadInt(durationMs, 4)).append("ms").append(color::reset);
  row.append("  ").append(color::grey).append("→ ").append(target).append(color::reset).append("\n");
  return row;
}

void printRow(std::string_view time, std::string_view method, std::string_view path,
              std::int64_t status, std::int64_t durationMs, std::string_view target) {
  support::WriteStdout(formatRow(time, method, path, status, durationMs, target));
}

std::string timeOfDay() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &local);
  return buf;
}

void printLogHeader() {
  std::string header(color::dim);
  header.append("TIME      METHOD  ");
  support::AppendPadRight(header, "PATH", 42);
  header.append("  STS   DUR    TARGET").append(color::reset).append("\n");
  support::WriteStdout(header);
  support::WriteStdout(repeat("─", 100) + "\n");
}

}  // namespace console
