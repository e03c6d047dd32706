#pragma once
// The viewer page's files, built into the program (see cmake/EmbedFiles.cmake).

#include <string_view>

namespace client::inspector {

// The bytes of an embedded file ("index.html", "inspector.js", "inspector.css"), or an empty
// view with a null data pointer for any other name.
std::string_view EmbeddedFile(std::string_view name);

// "text/html; charset=utf-8" and so on, from the name's extension.
std::string_view PageContentType(std::string_view name);

}  // namespace client::inspector
