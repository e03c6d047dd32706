#pragma once
// Whole-file reads and writes with errors as values, for the small text files of local mode.

#include <string>

#include "support/error.h"

namespace localnet {

support::Result<std::string> readWholeFile(const std::string& path);

// Opens an existing file for appending (never creates it) and writes the text. Only the open
// can fail the call; the outcome of the write itself is not examined.
support::Error appendToExistingFile(const std::string& path, const std::string& text);

// Truncates the file in place (creating it with mode 0644 when missing) and writes the text.
// Writing in place keeps a symbolic link, the owner and any security label of the file.
void rewriteFileInPlace(const std::string& path, const std::string& text) noexcept;

}  // namespace localnet
