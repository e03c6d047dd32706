#pragma once
// Whole-file reads and writes with errors as values, for the small text files of local mode.

#include <string>

#include "support/error.h"

namespace localnet {

support::Result<std::string> ReadWholeFile(const std::string& path);

// Opens an existing file for appending (never creates it) and writes the text. Only the open
// can fail the call; the outcome of the write itself is not examined.
support::Error AppendToExistingFile(const std::string& path, const std::string& text);

// Writes the text over the file in place (creating it with mode 0644 when missing) and cuts the
// file to the text's length. Writing in place keeps a symbolic link, the owner, any security
// label of the file and a bind mount over it (a new file renamed over it would replace the first
// three and fail on the last).
void RewriteFileInPlace(const std::string& path, const std::string& text) noexcept;

}  // namespace localnet
