#pragma once
// The page a visitor gets when no tunnel holds the name it asked for.

#include <string>
#include <string_view>

namespace relay {

// The text with &, <, >, " and ' written as character references.
std::string EscapeHtml(std::string_view text);

// The short HTML page answered with 404 when no tunnel holds the requested name.
std::string NotFoundPage(std::string_view name);

}  // namespace relay
