/*
 * Frames text lines in a coloured box for a terminal. FormatBox makes two passes: the first
 * measures the lines, the second pads each one to the widest. TableLines turns routing rules into
 * lines ready for framing.
 */
#include "console/box.h"

#include <algorithm>

#include "console/color.h"
#include "console/width.h"
#include "routing/route.h"
#include "support/format.h"
#include "support/output.h"

namespace console {

std::vector<std::string> TableLines(const routing::Table& table) {
  std::vector<std::string> lines;
  for (const routing::Rule& rule : table.Rules())
    lines.push_back("  " + support::PadRight(rule.prefix, 22) + " → " + rule.Target());
  return lines;
}

std::string FormatBox(const std::vector<std::string>& lines) {
  std::vector<std::size_t> widths;
  widths.reserve(lines.size());
  std::size_t width = 0;
  for (const std::string& line : lines) {
    widths.push_back(DisplayWidth(line));
    width = std::max(width, widths.back());
  }
  // Two more than the widest line, for the space on either side: lines of 2 and 4 columns give a
  // rule of 6, and the shorter row gets 2 spaces of padding.
  const std::string rule = Repeat("─", width + 2);
  const std::string cyan(color::kCyan), reset(color::kReset);
  std::string box = "\n" + cyan + "┌" + rule + "┐" + reset + "\n";
  for (std::size_t i = 0; i < lines.size(); ++i) {
    box += cyan + "│" + reset + " " + lines[i];
    box.append(width - widths[i], ' ');
    box += " " + cyan + "│" + reset + "\n";
  }
  box += cyan + "└" + rule + "┘" + reset + "\n\n";
  return box;
}

void PrintBox(const std::vector<std::string>& lines) { support::WriteStdout(FormatBox(lines)); }

}  // namespace console
