#pragma once
// Process-wide start-up rules every mode relies on.

namespace support {

// A write to a socket or pipe whose reader has gone must report EPIPE, never kill the process.
void IgnoreSigpipe() noexcept;

// Keeps whatever the libraries could report on their own (HTTP/2 debug output, libcurl's
// verbose stream) off the console for the rest of the process.
void SilenceLibraryLogging() noexcept;

}  // namespace support
