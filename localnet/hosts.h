#pragma once
// The marked hosts-file line that points the local-mode domain at the loopback address, and the
// cleanup action that takes it out again.

#include <functional>
#include <string>
#include <string_view>

#include "support/error.h"

namespace localnet {

// The hosts file the program edits; tests pass a temporary path to the *At forms instead.
inline constexpr std::string_view kHostsPath = "/etc/hosts";
// Identifies the lines this program added.
inline constexpr std::string_view kHostsMarker = "# pontivex-local";

// Undoes what EnsureHostsEntry changed; does nothing when nothing was changed. Never fails.
using CleanupAction = std::function<void()>;

// "127.0.0.1 <domain> # pontivex-local".
std::string HostsLine(std::string_view domain);

// Empty when the domain can stand in a hosts line; otherwise the refusal. White space, control
// characters and "#" would split the line, end it early or turn its rest into a comment.
support::Error ValidateDomain(std::string_view domain);

// Appends the marked line unless the domain already occurs in the file: a line feed first when
// the file's last line has none, then the line and its line feed. On success the action removes
// exactly that again (or is a no-op when nothing was appended), so the file is byte for byte as
// before apart from what others changed meanwhile.
support::Result<CleanupAction> EnsureHostsEntry(std::string_view domain);
support::Result<CleanupAction> EnsureHostsEntryAt(const std::string& path, std::string_view domain);

// Takes out the last whole line equal to hostsLine(domain), with its "\n" or "\r\n" ending, and
// rewrites the file in place; every other byte stays. With `addedSeparator`, the line feed just
// before the line goes too when the line was the last one. Reports nothing: a file without the
// line is not written, an unreadable file stays as it was, a failed write is dropped.
void RemoveHostsEntry(const std::string& path, std::string_view domain, bool addedSeparator = false);

}  // namespace localnet
