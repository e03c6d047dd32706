#pragma once
// The framed banner both programs open with, and the route lines the client's banners show in it.

#include <string>
#include <vector>

namespace routing { class Table; }

namespace console {

// One line per rule, in table order: "  <prefix padded to 22> → <target>".
std::vector<std::string> tableLines(const routing::Table& table);

void printBox(const std::vector<std::string>& lines);

}  // namespace console
