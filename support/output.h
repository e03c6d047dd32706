#pragma once
// Console output. Each call hands the whole text to the stream in one write(2) (continuing only
// after a partial write), so lines printed from concurrent tasks never interleave. Failures are
// ignored: console output is best effort.

#include <string_view>

namespace support {

void WriteStdout(std::string_view text) noexcept;
void WriteStderr(std::string_view text) noexcept;
void WriteFd(int fd, std::string_view text) noexcept;

}  // namespace support
