#include "console/box.h"

#include <algorithm>

#include "console/color.h"
#include "routing/route.h"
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

std::vector<std::string> tableLines(const routing::Table& table) {
  std::vector<std::string> lines;
  for (const routing::Rule& rule : table.Rules())
    lines.push_back("  " + support::PadRight(rule.Prefix, 22) + " → " + rule.Target());
  return lines;
}

void printBox(const std::vector<std::string>& lines) {
  std::size_t width = 0;
  for (const std::string& line : lines) width = std::max(width, line.size());
  const std::string rule = repeat("─", width + 2);
  const std::string cyan(color::cyan), reset(color::reset);
  support::WriteStdout("\n" + cyan + "┌" + rule + "┐" + reset + "\n");
  for (const std::string& line : lines) {
    std::string row = cyan + "│" + reset + " ";
    support::AppendPadRight(row, line, width);
    row += " " + cyan + "│" + reset + "\n";
    support::WriteStdout(row);
  }
  support::WriteStdout(cyan + "└" + rule + "┘" + reset + "\n\n");
}

}  // namespace console
