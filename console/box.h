#pragma once
// The framed banner both programs open with, and the route lines the client's banners show in it.

#include <string>
#include <vector>

namespace routing { class Table; }

namespace console {

// One line per rule, in table order: "  <prefix padded to 22> → <target>".
std::vector<std::string> TableLines(const routing::Table& table);

// The lines framed in a cyan box, with a blank line before and after. Every row ends in the same
// terminal column: lines are measured by DisplayWidth, not by their bytes, so colour codes and
// multi-byte characters do not push the right edge out.
std::string FormatBox(const std::vector<std::string>& lines);
// FormatBox's text, in one write to standard output.
void PrintBox(const std::vector<std::string>& lines);

}  // namespace console
